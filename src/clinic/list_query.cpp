#include "clinic/list_query.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <new>

#include "core/answer_memory.h"
#include "core/errors.h"
#include "core/network_config.h"
#include "core/permission.h"
#include "core/rows.h"

namespace kestrova {

namespace {

SharedDb::Reader open_reader(AppState& state) {
  return or_fail("Failed to open a read connection", [&] { return state.db->read(); });
}

// An answer grows as it comes up to this size; past it, its text is sized
// once for the whole list, so a large list is neither copied from buffer
// to buffer as it grows nor left holding twice its size.
constexpr size_t kFirstPart = 64 * 1024;
// Room left after the list: the front ends write a few bytes around it
// ({"ok":...}, the HTTP head) where it lies.
constexpr size_t kRoomAround = 512;

// The most rows a walk of `table` can meet, as cheaply as the engine can
// tell: its largest rowid (the end of its tree, no scan). 0 when unknown.
int64_t rows_at_most(Db& db, const char* table) {
  int64_t rows = 0;
  ignore_failure<DbError>("the text then grows as it comes", [&] {
    Stmt st(db, std::string("SELECT max(rowid) FROM ") + table);
    if (st.step() && !st.is_null(0)) rows = st.int64(0);
  });
  return rows;
}

// Sizes `text`, which holds `rows` records, for `total` records of the same
// length on average, with an eighth to spare. Reserved room that is never
// written costs address space only: a buffer this large is mapped on its
// own, and the system backs a page only once it is written.
void size_for(std::string& text, int64_t rows, int64_t total) {
  if (rows <= 0 || total <= rows) return;
  double want = static_cast<double>(text.size()) / static_cast<double>(rows) * static_cast<double>(total) * 1.125 +
                kRoomAround;
  if (want > static_cast<double>(text.max_size() / 2)) return;
  try {
    reserve_large_text(text, static_cast<size_t>(want));
  } catch (const std::bad_alloc&) {
    // Not that much address space at once: grow as it comes.
    return;
  }
  // Written once, front to back: backed by 2 MiB pages, such a text costs
  // the system one fault where it would take 512 (and a fault is dear on a
  // virtual machine). Only whole 2 MiB pages inside the buffer qualify.
  constexpr uintptr_t kHugePage = 2 << 20;
  auto begin = reinterpret_cast<uintptr_t>(text.data());
  uintptr_t from = (begin + kHugePage - 1) & ~(kHugePage - 1), to = (begin + text.capacity()) & ~(kHugePage - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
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

JsonText read_list(Db& db, std::string_view sql, const std::vector<Value>& params, RowShape row,
                   std::optional<int64_t> limit) {
  JsonText out;
  JsonWriter w(out.text);
  w.raw('[');
  int64_t rows = 0;
  bool sized = false;
  for_each_row(db, sql, params, [&](const Stmt& s) {
    size_t start = out.text.size();
    if (rows > 0) w.raw(',');
    if (!write_row(w, s, row)) {
      out.text.resize(start);
      return;
    }
    ++rows;
    if (!sized && out.text.size() >= kFirstPart) {
      sized = true;
      int64_t total = rows_at_most(db, row.table);
      if (limit && *limit >= 0) total = std::min(total, *limit);
      size_for(out.text, rows, total);
    }
  });
  w.raw(']');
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
  return read_list(db, sql, params, row, list.limit);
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
