// List answers written straight from a statement's columns into one JSON
// text, in exactly the forms the JSON library's compact dump() gives the
// same values (its escapes, its number forms), so no tree of values is
// built, printed and torn down for every row of a large clinic.
#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "core/db.h"

namespace kestrova {

// Appends `s` as dump() writes a string: quotes, backslashes and control
// bytes escaped, everything else (UTF-8 included) as it is. False when `s`
// is not UTF-8 (its bytes are appended all the same). The hub's snapshot
// writes its texts with it too.
bool append_json_string(std::string& out, std::string_view s);

// Appends values to one text as dump() would write them.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  // A string: quotes, backslashes and control bytes escaped, everything
  // else (UTF-8 included) as it is. Text that is not UTF-8 is noted (see
  // not_utf8) and the writing goes on, so the caller still meets a failure
  // of its own first, as it would have before dumping.
  void text(std::string_view s);
  void integer(int64_t v);
  // The shortest form that reads back the same; NaN and infinities as null
  // (write_row answers no row that holds one).
  void number(double v);
  void null() { out_ += "null"; }
  void raw(std::string_view s) { out_ += s; }
  void raw(char c) { out_ += c; }

  // The JSON library's own failure for the first text that was not UTF-8
  // (its message names the byte), or none.
  std::exception_ptr not_utf8() const { return not_utf8_; }

 private:
  void note_not_utf8(std::string_view s);
  std::string& out_;
  std::exception_ptr not_utf8_;
};

// How a column becomes a row record's member.
enum class Member {
  Text,           // TEXT
  TextOrNull,     // TEXT, or NULL as null
  Integer,        // INTEGER
  Number,         // REAL, or INTEGER read as a number
  TextOrUnknown,  // TEXT, anything else as "Unknown" (a joined row that is gone)
};

struct Column {
  const char* name;  // a plain snake_case name, written as it is
  Member kind;
};

// A row record: one member per selected column, in the SELECT's order, and
// the table whose rows the list walks (no list answers more records than it
// holds rows), which sizes a large answer's text before it is written.
struct RowShape {
  const char* table;
  std::span<const Column> columns;
};

// Appends the row the statement stands on as one object. A column of a
// storage class its member does not allow throws the database layer's own
// text (DbError), as Stmt's strict readers do. A row with a number that is
// not finite is not written: false.
bool write_row(JsonWriter& w, const Stmt& s, RowShape shape);

}  // namespace kestrova
