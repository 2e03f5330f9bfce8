// The id a create route gives its new row.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"

namespace kestrova {

// The body's id when it brings a non-empty one, used as it is (a retried
// create that already landed then meets the key and answers 409); else a
// fresh id that no row of `table` holds yet.
std::string create_id(Db& db, const std::optional<std::string>& given, std::string_view table);

}  // namespace kestrova
