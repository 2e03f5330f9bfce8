/*
 * Splits a raw query string into decoded pairs and files them in the optional fields of the two
 * query types. Both readers run the same loop, each_pair, with a callback that picks the field by
 * name; the prescription reader takes pet_id itself and leaves the other names to
 * read_list_member. A repeated field or an unreadable integer throws, so the first fault in query
 * order is the one answered.
 */
#include "hub/query.h"

#include <functional>
#include <vector>

#include "hub/answers.h"
#include "core/utf8.h"

namespace kestrova {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' is a space; %XX a byte; a '%' without two hex digits stays as it is;
// bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_digit(s[i + 1]) >= 0 && hex_digit(s[i + 2]) >= 0) {
      // The decoded byte is not looked at again, so "%2541" gives "%41" and not "A".
      out += static_cast<char>(hex_digit(s[i + 1]) << 4 | hex_digit(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return utf8_lossy(out);
}

[[noreturn]] void refuse(const std::string& why) {
  throw HubRefusal(400, "Failed to deserialize query string: " + why);
}

// Calls `take(name, value)` for each decoded pair, in order.
void each_pair(std::string_view query, const std::function<void(const std::string&, std::string)>& take) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pieces, as in "a=1&&b=2", are passed over, while a name without '=' still counts and
    // gets an empty value.
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view name = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    // Decoding comes after the split, so an encoded '&' or '=' stays part of its name or value.
    take(form_decode(name), form_decode(value));
  }
}

template <class T>
void set_once(std::optional<T>& slot, const std::string& name, T value) {
  if (slot) refuse("duplicate field `" + name + "`");
  slot = std::move(value);
}

void set_integer(std::optional<int64_t>& slot, const std::string& name, const std::string& value) {
  // Tested before parsing, so "limit=5&limit=x" is refused as a duplicate and not for its digits.
  if (slot) refuse("duplicate field `" + name + "`");
  auto n = parse_query_integer(value);
  if (!n) refuse(n.error);
  slot = *n;
}

// False means the name is none of the three. Both callers drop the result, so unknown names are
// ignored, not refused.
bool read_list_member(ListQuery& q, const std::string& name, std::string& value) {
  if (name == "limit") set_integer(q.limit, name, value);
  else if (name == "offset") set_integer(q.offset, name, value);
  else if (name == "search") set_once(q.search, name, std::move(value));
  else return false;
  return true;
}

}  // namespace

Result<int64_t> parse_query_integer(std::string_view text) {
  auto refused = [](const char* why) { return Result<int64_t>::fail(ErrorKind::BadInput, why); };
  if (text.empty()) return refused("cannot parse integer from empty string");
  bool negative = false;
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return refused("invalid digit found in string");
  }
  // Accumulated towards the sign so the smallest value fits; the first
  // fault in reading order is the one reported.
  int64_t n = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return refused("invalid digit found in string");
    int d = c - '0';
    // "-12" goes 0, -1, -12. The digits 9223372036854775808 fit with a minus sign, but without one
    // the last step, 9223372036854775800 + 8, overflows and is refused.
    if (__builtin_mul_overflow(n, int64_t{10}, &n) ||
        (negative ? __builtin_sub_overflow(n, int64_t{d}, &n) : __builtin_add_overflow(n, int64_t{d}, &n)))
      return refused(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  }
  return Result<int64_t>::ok(n);
}

ListQuery read_list_query(std::string_view query) {
  ListQuery q;
  each_pair(query, [&](const std::string& name, std::string value) { read_list_member(q, name, value); });
  return q;
}

PrescriptionListQuery read_prescription_list_query(std::string_view query) {
  PrescriptionListQuery q;
  each_pair(query, [&](const std::string& name, std::string value) {
    if (name == "pet_id") set_once(q.pet_id, name, std::move(value));
    else read_list_member(q.list, name, value);
  });
  return q;
}

}  // namespace kestrova
