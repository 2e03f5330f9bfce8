#include "core/rows.h"

#include <optional>

#include "core/errors.h"

namespace kestrova {

json read_rows(Db& db, std::string_view sql, const std::vector<Value>& params, const RowMapper& row) {
  std::optional<Stmt> st;
  or_fail("Failed to prepare query", [&] { st.emplace(db, sql); });
  bool more = or_fail("Query failed", [&] {
    st->bind_all(params);
    return st->step();
  });
  json out = json::array();
  or_fail("Failed to parse row", [&] {
    while (more) {
      out.push_back(row(*st));
      more = st->step();
    }
  });
  return out;
}

}  // namespace kestrova
