// Reading rows into JSON records with the list commands' failure texts:
// "Failed to prepare query: ...", "Query failed: ...", "Failed to parse row: ...".
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "core/command.h"
#include "core/db.h"

namespace kestrova {

using RowMapper = std::function<json(const Stmt&)>;

// Runs `sql` and hands `each` every row in turn; a failure to read a row
// (in the engine, or in `each`) is "Failed to parse row: ...".
void for_each_row(Db& db, std::string_view sql, const std::vector<Value>& params,
                  const std::function<void(const Stmt&)>& each);

json read_rows(Db& db, std::string_view sql, const std::vector<Value>& params, const RowMapper& row);

}  // namespace kestrova
