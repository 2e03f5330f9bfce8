// Small helpers for turning columns into row-record members.
#pragma once

#include <optional>
#include <string>

#include "core/command.h"

namespace kestrova {

// A text-or-null member: null where the column is NULL.
inline json text_or_null(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

}  // namespace kestrova
