#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "core/app_state.h"

namespace kestrova {

// A session signed in with a temporary password is refused every command
// but the password change itself (sign-out and the stored-login check take
// no session check).
enum class PendingChange { Refused, Allowed };

inline constexpr const char* kMustChangePasswordText =
    "Password change required: set a new password before doing anything else.";

// Turns a session token into the acting user's id when that user's stored
// role is one of `roles`; otherwise throws CmdError with the refusal text.
// A user the database lacks waits for a clinic change under way
// (ClinicChange) and is then answered "Invalid or expired session" when
// the change ended the session, else "Permission check failed: ...".
// The role is read on a pooled read-only connection, never the writer.
std::string check_permission(AppState& state, const std::string& token,
                             std::initializer_list<std::string_view> roles,
                             PendingChange pending = PendingChange::Refused);
// The same, reading the role on the caller's connection.
std::string check_permission(AppState& state, Db& db, const std::string& token,
                             std::initializer_list<std::string_view> roles,
                             PendingChange pending = PendingChange::Refused);

}  // namespace kestrova
