#include "clinic/list_query.h"

#include "core/errors.h"
#include "core/network_config.h"
#include "core/permission.h"

namespace kestrova {

namespace {
SharedDb::Reader open_reader(AppState& state) {
  return or_fail("Failed to open a read connection", [&] { return state.db->read(); });
}
}  // namespace

ReadFrame::ReadFrame(AppState& state, const std::string& token, Roles roles)
    : r_(open_reader(state)), user_(check_permission(state, r_.db(), token, roles)) {
  load_network_config(r_.db());
}

ListArgs ListArgs::from(const Args& a) { return {a.opt_int("limit"), a.opt_int("offset"), a.opt_text("search")}; }

json list_query(Db& db, std::string_view base_select, std::string_view search_clause, const ListArgs& list,
                const RowMapper& row, std::vector<Value> params) {
  std::string sql(base_select);
  if (list.has_search()) {
    sql += search_clause;
    params.push_back("%" + *list.search + "%");
  }
  size_t n = params.size();
  // Appended piecewise: "literal" + std::to_string(...) trips a false
  // -Wrestrict in g++ 12 release builds.
  sql.append(" LIMIT ?").append(std::to_string(n + 1)).append(" OFFSET ?").append(std::to_string(n + 2));
  params.push_back(list.limit.value_or(-1));
  params.push_back(list.offset.value_or(0));
  return read_rows(db, sql, params, row);
}

json batch_query(Db& db, std::string_view prefix_up_to_in, const std::vector<std::string>& ids, const RowMapper& row) {
  if (ids.empty()) return json::array();
  std::string sql(prefix_up_to_in);
  std::vector<Value> params;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) sql += ", ";
    sql.append("?").append(std::to_string(i + 1));
    params.push_back(ids[i]);
  }
  sql += ")";
  return read_rows(db, sql, params, row);
}

}  // namespace kestrova
