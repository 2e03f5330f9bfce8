#include "hub/snapshot.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <optional>

#include "hub/utf8.h"

namespace kestrova {

namespace {

enum class Kind { Text, OptText, Integer, Real, Boolean, KeyAsText };

struct Column {
  const char* name;
  Kind kind;
};

struct Table {
  const char* member;
  const char* sql;
  std::initializer_list<Column> columns;
};

using K = Kind;

// The order of the members of SyncData and of each record.
const Table kTables[] = {
    {"users",
     "SELECT id, username, hashed_pw, role, created_at, password_changed, failed_attempts, lockout_until FROM users",
     {{"id", K::Text}, {"username", K::Text}, {"hashed_pw", K::Text}, {"role", K::Text}, {"created_at", K::Integer},
      {"password_changed", K::Boolean}, {"failed_attempts", K::Integer}, {"lockout_until", K::Integer}}},
    {"owners", "SELECT id, name, phone, created_at FROM owners",
     {{"id", K::Text}, {"name", K::Text}, {"phone", K::OptText}, {"created_at", K::Integer}}},
    {"inventory", "SELECT id, name, item_type, stock, unit FROM inventory",
     {{"id", K::Text}, {"name", K::Text}, {"item_type", K::Text}, {"stock", K::Integer}, {"unit", K::Text}}},
    {"pets", "SELECT id, owner_id, name, species, breed FROM pets",
     {{"id", K::Text}, {"owner_id", K::Text}, {"name", K::Text}, {"species", K::Text}, {"breed", K::OptText}}},
    {"clinic_queue", "SELECT id, pet_id, status, joined_at, notes FROM clinic_queue",
     {{"id", K::Text}, {"pet_id", K::Text}, {"status", K::Text}, {"joined_at", K::Integer}, {"notes", K::OptText}}},
    {"appointments", "SELECT id, pet_id, title, start_time, end_time, notes FROM appointments",
     {{"id", K::Text}, {"pet_id", K::Text}, {"title", K::Text}, {"start_time", K::Integer}, {"end_time", K::Integer},
      {"notes", K::OptText}}},
    {"medical_records", "SELECT id, pet_id, notes, date_added, attachments FROM medical_records",
     {{"id", K::Text}, {"pet_id", K::Text}, {"notes", K::OptText}, {"date_added", K::Integer},
      {"attachments", K::OptText}}},
    {"invoices", "SELECT id, pet_id, total_amount, status, created_at FROM invoices",
     {{"id", K::Text}, {"pet_id", K::Text}, {"total_amount", K::Real}, {"status", K::Text}, {"created_at", K::Integer}}},
    {"invoice_items", "SELECT id, invoice_id, description, amount FROM invoice_items",
     {{"id", K::Text}, {"invoice_id", K::Text}, {"description", K::Text}, {"amount", K::Real}}},
    {"prescriptions",
     "SELECT id, pet_id, record_id, medication_name, dosage, frequency, duration, instructions, created_at FROM "
     "prescriptions",
     {{"id", K::Text}, {"pet_id", K::Text}, {"record_id", K::OptText}, {"medication_name", K::Text},
      {"dosage", K::Text}, {"frequency", K::Text}, {"duration", K::Text}, {"instructions", K::OptText},
      {"created_at", K::Integer}}},
    {"audit_logs", "SELECT id, user_id, action, target_id, details, timestamp FROM audit_logs",
     {{"id", K::KeyAsText}, {"user_id", K::Text}, {"action", K::Text}, {"target_id", K::OptText},
      {"details", K::Text}, {"timestamp", K::Integer}}},
};

void append_string(std::string& out, const char* s, size_t n) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  size_t run = 0;  // start of the bytes copied as they are
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s + run, n - run);
  out += '"';
}

void append_integer(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Shortest text that reads back as the same double; a whole number keeps
// ".0" so it stays a real for the reader.
void append_real(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string_view t(buf, static_cast<size_t>(r.ptr - buf));
  out += t;
  if (t.find_first_of(".e") == std::string_view::npos) out += ".0";
}

[[noreturn]] void unreadable(const Table& t, const std::string& why) {
  throw SnapshotError(std::string("Failed to read table ") + t.member + " for the snapshot: " + why);
}

void append_value(std::string& out, const Table& t, sqlite3_stmt* st, int col, const Column& c) {
  int type = sqlite3_column_type(st, col);
  auto wrong = [&] { unreadable(t, std::string("column ") + c.name + " holds a value of another kind"); };
  switch (c.kind) {
    case Kind::Integer:
      if (type != SQLITE_INTEGER) wrong();
      append_integer(out, sqlite3_column_int64(st, col));
      return;
    case Kind::KeyAsText:
      if (type != SQLITE_INTEGER) wrong();
      out += '"';
      append_integer(out, sqlite3_column_int64(st, col));
      out += '"';
      return;
    case Kind::Boolean:
      if (type != SQLITE_INTEGER) wrong();
      out += sqlite3_column_int64(st, col) != 0 ? "true" : "false";
      return;
    case Kind::Real:
      if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) wrong();
      append_real(out, sqlite3_column_double(st, col));
      return;
    case Kind::OptText:
      if (type == SQLITE_NULL) {
        out += "null";
        return;
      }
      [[fallthrough]];
    case Kind::Text: {
      if (type != SQLITE_TEXT) wrong();
      auto* s = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      size_t n = static_cast<size_t>(sqlite3_column_bytes(st, col));
      if (!is_valid_utf8(std::string_view(s, n))) unreadable(t, std::string("column ") + c.name + " is not UTF-8");
      append_string(out, s, n);
      return;
    }
  }
}

void append_table(std::string& out, Db& db, const Table& t, size_t piece, const SnapshotFlush& flush) {
  std::optional<Stmt> st;
  try {
    st.emplace(db, t.sql);
  } catch (const DbError& e) {
    unreadable(t, e.what());
  }
  sqlite3_stmt* h = st->handle();
  out += '"';
  out += t.member;
  out += "\":[";
  bool first = true;
  while (true) {
    int rc = sqlite3_step(h);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) unreadable(t, sqlite3_errmsg(db.handle()));
    if (!first) out += ',';
    first = false;
    out += '{';
    int col = 0;
    for (const Column& c : t.columns) {
      if (col) out += ',';
      out += '"';
      out += c.name;
      out += "\":";
      append_value(out, t, h, col, c);
      ++col;
    }
    out += '}';
    if (flush && out.size() >= piece) {
      flush(out);
      out.clear();
    }
  }
  out += ']';
}

}  // namespace

std::string write_snapshot(Db& db) {
  std::string out = "{";
  bool first = true;
  for (const Table& t : kTables) {
    if (!first) out += ',';
    first = false;
    append_table(out, db, t, 0, {});
  }
  out += '}';
  return out;
}

void write_snapshot(Db& db, size_t piece, const SnapshotFlush& flush) {
  std::string out = "{";
  out.reserve(piece + 64 * 1024);
  bool first = true;
  for (const Table& t : kTables) {
    if (!first) out += ',';
    first = false;
    append_table(out, db, t, piece, flush);
  }
  out += '}';
  flush(out);
}

}  // namespace kestrova
