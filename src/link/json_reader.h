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
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace kestrova {

// Where a byte of a text stands, as nlohmann counts: the bytes read
// through it, the lines before its own, its column (1 the first byte).
struct JsonPlace {
  uint64_t read = 0, lines = 0, column = 0;
};

// The error for a NUL at `at`.
nlohmann::detail::parse_error json_nul_error(const JsonPlace& at);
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

// The same over a stream read once as it comes, from `first` to `last`
// (forward iterators of char). `first_nul()` answers where the first NUL
// byte the stream handed over stands, if any: a stream notes it as it
// hands each piece over (a memchr's cost, nothing per byte), and when the
// reading succeeds that NUL is where nlohmann stopped.
template <class Json = nlohmann::json, class It, class Sax, class FirstNul>
bool read_json(It first, It last, Sax* sax, FirstNul first_nul) {
  if (!Json::sax_parse(first, last, sax)) return false;
  std::optional<JsonPlace> nul = first_nul();
  if (!nul) return true;
  sax->parse_error(nul->read, "<U+0000>", json_nul_error(*nul));
  return false;
}

}  // namespace kestrova
