// The clinic list commands' shared shapes: a paged list with an optional
// search, and a batch read by ids.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clinic/row_json.h"
#include "core/command.h"
#include "core/write_frame.h"

namespace kestrova {

struct ListArgs {
  std::optional<int64_t> limit;   // none: no limit
  std::optional<int64_t> offset;  // none: 0
  std::optional<std::string> search;

  static ListArgs from(const Args& a);
  bool has_search() const { return search && !search->empty(); }
};

// The LIKE pattern for a search: the text between two "%", with "%", "_"
// and "\" escaped by "\" so they match themselves (every search clause says
// ESCAPE '\'). A NUL in the text is refused: SQLite's LIKE stops at it.
std::string like_pattern(std::string_view search);
inline constexpr const char* kSearchNulText = "Search text must not contain a NUL character.";

// Every row of `sql` as one JSON array of `row` records, written straight
// into its text (at most `limit` rows when given, which helps size a large
// one). Failures: "Failed to prepare query: ...", "Query failed: ...",
// "Failed to parse row: ..." (and then no rows at all).
JsonText read_list(Db& db, std::string_view sql, const std::vector<Value>& params, RowShape row,
                   std::optional<int64_t> limit = std::nullopt);

// base_select, then search_clause (" WHERE ... ?N ...", using ?<first
// free number>) only when the search is not empty, then " LIMIT ?a OFFSET ?b".
// `params` are bound before the search (filters that come first).
JsonText list_query(Db& db, std::string_view base_select, std::string_view search_clause, const ListArgs& list,
                    RowShape row, std::vector<Value> params = {});

// prefix_up_to_in ends with "IN ("; the ids travel as one JSON array
// parameter read with json_each. An empty `ids` answers [] with no SQL.
JsonText batch_query(Db& db, std::string_view prefix_up_to_in, const std::vector<std::string>& ids, RowShape row);

// Role check and configuration read of a read command, on one pooled
// read-only connection in one read transaction: the command's reads agree
// with each other and run beside other commands and the writer.
class ReadFrame {
 public:
  ReadFrame(AppState& state, const std::string& token, Roles roles);
  Db& db() { return r_.db(); }
  const std::string& user() const { return user_; }

 private:
  SharedDb::Reader r_;
  std::string user_;
};

inline constexpr Roles kAllRoles = {kAdmin, kStaff, kVet};

}  // namespace kestrova
