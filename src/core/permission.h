#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/app_state.h"

namespace kestrova {

// Turns a session token into the acting user's id when that user's stored
// role is one of `roles`; otherwise throws CmdError with the refusal text.
std::string check_permission(AppState& state, const std::string& token,
                             std::initializer_list<std::string_view> roles);

}  // namespace kestrova
