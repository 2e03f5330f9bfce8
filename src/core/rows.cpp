/*
 * Runs a query in three guarded stages, and read_rows gathers the mapped rows into one array.
 */
#include "core/rows.h"

#include <optional>

#include "core/errors.h"

namespace kestrova {

void for_each_row(Db& db, std::string_view sql, const std::vector<Value>& params,
                  const std::function<void(const Stmt&)>& each) {
  // Optional, so the statement is built inside the first stage yet outlives it.
  std::optional<Stmt> st;
  or_fail("Failed to prepare query", [&] { st.emplace(db, sql); });
  bool more = or_fail("Query failed", [&] {
    st->bind_all(params);
    return st->step();
  });
  or_fail("Failed to parse row", [&] {
    while (more) {
      each(*st);
      more = st->step();
    }
  });
}

json read_rows(Db& db, std::string_view sql, const std::vector<Value>& params, const RowMapper& row) {
  // Starts as an array, so no rows gives [] and not null.
  json out = json::array();
  for_each_row(db, sql, params, [&](const Stmt& s) { out.push_back(row(s)); });
  return out;
}

}  // namespace kestrova
