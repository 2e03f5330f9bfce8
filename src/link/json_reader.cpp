/*
 * Builds the parse_error for a NUL byte standing after a JSON value; the overload given the text
 * only counts out the byte's place and hands it to the other.
 */
#include "link/json_reader.h"

#include <algorithm>

namespace kestrova {

nlohmann::detail::parse_error json_nul_error(const JsonPlace& at) {
  nlohmann::detail::position_t p;
  p.chars_read_total = static_cast<size_t>(at.read);
  p.chars_read_current_line = static_cast<size_t>(at.column);
  p.lines_read = static_cast<size_t>(at.lines);
  // nlohmann's words for a byte after the value that begins no token.
  return nlohmann::detail::parse_error::create(
      101, p, "syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input",
      nullptr);
}

nlohmann::detail::parse_error json_nul_error(std::string_view text, size_t at) {
  std::string_view before = text.substr(0, at);
  // In "{}", a newline, then a NUL at 3, the line starts at 3: 4 bytes read, 1 line before, column
  // 1.
  size_t line_start = before.rfind('\n');
  line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
  auto lines = static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n'));
  return json_nul_error(JsonPlace{at + 1, lines, at + 1 - line_start});
}

}  // namespace kestrova
