#include "hub/snapshot.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>

#include "clinic/row_json.h"
#include "link/snapshot_tables.h"

namespace kestrova {

namespace {

using K = SyncKind;

// "SELECT <columns in member order> FROM <table>"
std::string select_sql(const SyncTableDef& t) {
  std::string sql = "SELECT ";
  for (size_t c = 0; c < t.columns.size(); ++c) {
    if (c) sql += ", ";
    sql += t.columns[c].name;
  }
  return sql + " FROM " + t.member;
}

void append_integer(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest text that reads back as the same double; a whole number keeps
// ".0" so it stays a real for the reader. Only finite numbers come here.
void append_real(std::string& out, double v) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  out += t;
  if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
}

[[noreturn]] void unreadable(const SyncTableDef& t, const std::string& why) {
  throw SyncSnapshotError(std::string("Failed to read table ") + t.member + " for the snapshot: " + why);
}

// Appends the value, or answers why it breaks its column's kind.
const char* append_value(std::string& out, sqlite3_stmt* st, int col, const SyncColumn& c) {
  int type = sqlite3_column_type(st, col);
  constexpr const char* kOtherKind = "holds a value of another kind";
  switch (c.kind) {
    case K::Integer:
      if (type != SQLITE_INTEGER) return kOtherKind;
      append_integer(out, sqlite3_column_int64(st, col));
      return nullptr;
    case K::AuditId:
      if (type != SQLITE_INTEGER) return kOtherKind;
      out += '"';
      append_integer(out, sqlite3_column_int64(st, col));
      out += '"';
      return nullptr;
    case K::Flag:
      if (type != SQLITE_INTEGER) return kOtherKind;
      out += sqlite3_column_int64(st, col) != 0 ? "true" : "false";
      return nullptr;
    case K::Real:
      if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return kOtherKind;
      // No JSON number stands for an infinity, and null is no number.
      if (!std::isfinite(sqlite3_column_double(st, col))) return "holds a number that is not finite";
      append_real(out, sqlite3_column_double(st, col));
      return nullptr;
    case K::NullableText:
      if (type == SQLITE_NULL) {
        out += "null";
        return nullptr;
      }
      [[fallthrough]];
    case K::Text: {
      if (type != SQLITE_TEXT) return kOtherKind;
      auto* s = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      size_t n = static_cast<size_t>(sqlite3_column_bytes(st, col));
      if (!append_json_string(out, std::string_view(s, n))) return "is not UTF-8";
      return nullptr;
    }
  }
  return kOtherKind;
}

// The row's id for a console line: printable ASCII as it is, other bytes
// escaped, NULL named.
std::string id_for_console(sqlite3_stmt* st) {
  if (sqlite3_column_type(st, 0) == SQLITE_NULL) return "NULL";
  auto* p = reinterpret_cast<const unsigned char*>(sqlite3_column_text(st, 0));
  size_t n = static_cast<size_t>(sqlite3_column_bytes(st, 0));
  std::string id;
  for (size_t i = 0; i < n && i < 200; ++i) {
    if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
      id += static_cast<char>(p[i]);
    } else {
      char esc[5];
      std::snprintf(esc, sizeof esc, "\\x%02x", p[i]);
      id += esc;
    }
  }
  return id;
}

// Rows named on the console per table and snapshot; past them only a count,
// so a damaged table does not flood the console at every pull.
constexpr int kRowsNamed = 10;

void append_table(std::string& out, Db& db, const SyncTableDef& t, size_t piece, const SnapshotFlush& flush) {
  std::optional<Stmt> st;
  try {
    st.emplace(db, select_sql(t));
  } catch (const DbError& e) {
    unreadable(t, e.what());
  }
  sqlite3_stmt* h = st->handle();
  out += '"';
  out += t.member;
  out += "\":[";
  bool first = true;
  int left_out = 0;
  while (true) {
    int rc = sqlite3_step(h);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) unreadable(t, sqlite3_errmsg(db.handle()));
    size_t row_start = out.size();
    if (!first) out += ',';
    out += '{';
    int col = 0;
    const char* fault = nullptr;
    for (const SyncColumn& c : t.columns) {
      if (col) out += ',';
      out += '"';
      out += c.name;
      out += "\":";
      if ((fault = append_value(out, h, col, c))) break;
      ++col;
    }
    if (fault) {
      // One row the hub cannot read costs that row, not every desk's pull.
      out.resize(row_start);
      if (++left_out <= kRowsNamed)
        std::fprintf(stderr, "Snapshot left out row %s of table %s: column %s %s\n", id_for_console(h).c_str(),
                     t.member, t.columns[static_cast<size_t>(col)].name, fault);
      continue;
    }
    out += '}';
    first = false;
    if (flush && out.size() >= piece) {
      flush(out);
      out.clear();
    }
  }
  if (left_out > kRowsNamed)
    std::fprintf(stderr, "Snapshot left out %d more rows of table %s\n", left_out - kRowsNamed, t.member);
  out += ']';
}

}  // namespace

void write_sync_snapshot(Db& db, size_t piece, const SnapshotFlush& flush, std::string_view more) {
  std::string out = "{";
  out.reserve(piece + 64 * 1024);
  bool first = true;
  for (const SyncTableDef& t : sync_tables()) {
    if (!first) out += ',';
    first = false;
    append_table(out, db, t, piece, flush);
  }
  if (!more.empty()) (out += ',') += more;
  out += '}';
  flush(out);
}

}  // namespace kestrova
