#include "clinic/list_query.h"

#include "core/errors.h"
#include "core/network_config.h"
#include "core/permission.h"
#include "core/rows.h"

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

std::string like_pattern(std::string_view search) {
  if (search.find('\0') != std::string_view::npos) throw Refusal(RefusalKind::BadInput, kSearchNulText);
  std::string out = "%";
  for (char c : search) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out + "%";
}

ListArgs ListArgs::from(const Args& a) { return {a.opt_int("limit"), a.opt_int("offset"), a.opt_text("search")}; }

JsonText read_list(Db& db, std::string_view sql, const std::vector<Value>& params, RowShape row) {
  JsonText out;
  JsonWriter w(out.text);
  w.raw('[');
  for_each_row(db, sql, params, [&](const Stmt& s) {
    if (out.text.size() > 1) out.text += ',';
    write_row(w, s, row);
  });
  out.text += ']';
  out.not_utf8 = w.not_utf8();
  return out;
}

JsonText list_query(Db& db, std::string_view base_select, std::string_view search_clause, const ListArgs& list,
                    RowShape row, std::vector<Value> params) {
  std::string sql(base_select);
  if (list.has_search()) {
    sql += search_clause;
    params.push_back(like_pattern(*list.search));
  }
  size_t n = params.size();
  // Appended piecewise: "literal" + std::to_string(...) trips a false
  // -Wrestrict in g++ 12 release builds.
  sql.append(" LIMIT ?").append(std::to_string(n + 1)).append(" OFFSET ?").append(std::to_string(n + 2));
  params.emplace_back(list.limit.value_or(-1));
  params.emplace_back(list.offset.value_or(0));
  return read_list(db, sql, params, row);
}

JsonText batch_query(Db& db, std::string_view prefix_up_to_in, const std::vector<std::string>& ids, RowShape row) {
  if (ids.empty()) return {"[]", {}};
  // One parameter holding the whole list: no list is too long for the
  // engine's parameter limit, and the cost grows with the list's length
  // (each id is one key lookup).
  std::string sql(prefix_up_to_in);
  sql += "SELECT value FROM json_each(?1))";
  std::string list;
  try {
    list = nlohmann::json(ids).dump();
  } catch (const nlohmann::json::exception& e) {
    throw CmdError(std::string("Failed to prepare query: ") + e.what());
  }
  return read_list(db, sql, {Value(std::move(list))}, row);
}

}  // namespace kestrova
