#include "clinic/row_json.h"

#include <sqlite3.h>

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

namespace kestrova {

namespace {

// The length of the well-formed UTF-8 sequence at p (a lead byte of 0x80 or
// more), or 0: no overlong forms, no surrogates, nothing past U+10FFFF,
// the same sequences the JSON library accepts.
size_t utf8_sequence(const unsigned char* p, size_t left) {
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < left && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

// Bytes that stand for themselves inside a JSON string: printable ASCII
// but the quote and the backslash.
bool plain(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

void escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
  }
}

}  // namespace

bool append_json_string(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  bool utf8 = true;
  out += '"';
  size_t done = 0;  // bytes of s already in out
  size_t i = 0;
  while (i < n) {
    if (plain(p[i])) {
      ++i;
    } else if (p[i] >= 0x80) {
      size_t len = utf8_sequence(p + i, n - i);
      if (len == 0) {
        utf8 = false;
        i = n;  // the text will not be sent; keep the bytes and go on
      } else {
        i += len;
      }
    } else {
      out.append(s.data() + done, i - done);
      escape(out, p[i]);
      done = ++i;
    }
  }
  out.append(s.data() + done, n - done);
  out += '"';
  return utf8;
}

void JsonWriter::text(std::string_view s) {
  if (!append_json_string(out_, s)) note_not_utf8(s);
}

void JsonWriter::note_not_utf8(std::string_view s) {
  if (not_utf8_) return;
  // The library's own words for this very text, as its dump() of the
  // whole answer would have thrown them.
  try {
    (void)nlohmann::json(std::string(s)).dump();
  } catch (const nlohmann::json::exception&) {
    not_utf8_ = std::current_exception();
  }
}

void JsonWriter::integer(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void JsonWriter::number(double v) {
  if (!std::isfinite(v)) return null();
  // The library's own writer of numbers, so "0.1", "1e+21", "-0.0" and
  // "100.0" come out as its dump() writes them.
  char buf[64];
  char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

bool write_row(JsonWriter& w, const Stmt& s, RowShape shape) {
  sqlite3_stmt* st = s.handle();
  // No JSON number stands for an infinity, and null where a number is due
  // would show as 0 on the page: such a row is not answered, as the hub's
  // snapshot leaves it out of every spoke's copy.
  for (size_t i = 0; i < shape.columns.size(); ++i)
    if (shape.columns[i].kind == Member::Number && sqlite3_column_type(st, static_cast<int>(i)) == SQLITE_FLOAT &&
        !std::isfinite(sqlite3_column_double(st, static_cast<int>(i))))
      return false;
  for (size_t i = 0; i < shape.columns.size(); ++i) {
    const Column& c = shape.columns[i];
    const int col = static_cast<int>(i);
    w.raw(i == 0 ? "{\"" : ",\"");
    w.raw(c.name);
    w.raw("\":");
    // The class first: reading the value could convert it.
    const int type = sqlite3_column_type(st, col);
    auto column_text = [&] {
      return std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                              static_cast<size_t>(sqlite3_column_bytes(st, col)));
    };
    switch (c.kind) {
      case Member::TextOrNull:
        if (type == SQLITE_NULL) {
          w.null();
          break;
        }
        [[fallthrough]];
      case Member::Text:
        if (type != SQLITE_TEXT) (void)s.text(col);  // throws the strict reader's text
        w.text(column_text());
        break;
      case Member::Integer:
        if (type != SQLITE_INTEGER) (void)s.int64(col);  // throws the strict reader's text
        w.integer(sqlite3_column_int64(st, col));
        break;
      case Member::Number:
        w.number(s.real(col));
        break;
      case Member::TextOrUnknown:
        if (type == SQLITE_TEXT) w.text(column_text());
        else w.raw("\"Unknown\"");
        break;
    }
  }
  w.raw("}");
  return true;
}

}  // namespace kestrova
