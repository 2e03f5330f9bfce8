// The one way a JSON text from outside the process is read: one value,
// then nothing but white space to the end. nlohmann's reader alone takes a
// NUL byte outside a string for the end of its input, so "{...}\0 anything"
// would read as the object and the rest go unseen. No JSON text holds a
// raw NUL (inside a string nlohmann refuses it already), so here one after
// the value is the syntax error it is, where it stands, as any other byte
// that is no JSON would be.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string_view>

namespace kestrova {

// The error for a NUL read as the `read`th byte of a text, `column` bytes
// into its line `lines` + 1 (the NUL the column's last byte).
nlohmann::detail::parse_error json_nul_error(uint64_t read, uint64_t lines, uint64_t column);
// The same for the NUL at `at` of `text`.
nlohmann::detail::parse_error json_nul_error(std::string_view text, size_t at);

// `sax` walks `text` as nlohmann::json::sax_parse walks it (strictly);
// false when the text is no JSON or the handler stopped, the handler's
// parse_error told why.
template <class Json = nlohmann::json, class Sax>
bool read_json(std::string_view text, Sax* sax) {
  if (!Json::sax_parse(text.begin(), text.end(), sax)) return false;
  size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return true;
  sax->parse_error(nul + 1, "<U+0000>", json_nul_error(text, nul));
  return false;
}

// The value of `text`, as Json::parse answers it (a parse_error thrown, or
// a discarded value without exceptions).
template <class Json = nlohmann::json>
Json parse_json(std::string_view text, typename Json::parser_callback_t callback = nullptr,
                bool allow_exceptions = true) {
  Json j = Json::parse(text.begin(), text.end(), std::move(callback), allow_exceptions);
  if (j.is_discarded()) return j;
  size_t nul = text.find('\0');
  if (nul == std::string_view::npos) return j;
  if (allow_exceptions) throw json_nul_error(text, nul);
  return Json(Json::value_t::discarded);
}

namespace json_stream {

// Where a stream's reading is: the bytes and lines read, where the line
// began, whether a NUL came.
struct Place {
  uint64_t read = 0, lines = 0, line_start = 0;
  bool nul = false;
};

// A stream's iterator that keeps its Place as nlohmann reads it.
template <class It>
struct Watched {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  It it;
  Place* place = nullptr;

  char operator*() const { return *it; }
  Watched& operator++() {
    char c = *it;
    ++place->read;
    if (c == '\n') {
      ++place->lines;
      place->line_start = place->read;
    } else if (c == '\0') {
      place->nul = true;
    }
    ++it;
    return *this;
  }
  Watched operator++(int) {
    Watched t = *this;
    ++*this;
    return t;
  }
  bool operator==(const Watched& o) const { return it == o.it; }
  bool operator!=(const Watched& o) const { return !(it == o.it); }
};

}  // namespace json_stream

// The same over a stream read once as it comes, from `first` to `last`
// (forward iterators of char).
template <class Json = nlohmann::json, class It, class Sax>
bool read_json(It first, It last, Sax* sax) {
  json_stream::Place place;
  if (!Json::sax_parse(json_stream::Watched<It>{first, &place}, json_stream::Watched<It>{last, &place}, sax))
    return false;
  if (!place.nul) return true;
  // A NUL ends nlohmann's reading: it was the last byte read.
  sax->parse_error(place.read, "<U+0000>", json_nul_error(place.read, place.lines, place.read - place.line_start));
  return false;
}

}  // namespace kestrova
