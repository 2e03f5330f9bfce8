#include "hub/upload_body.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <vector>

#include "hub/answers.h"
#include "hub/json_body.h"
#include "link/json_reader.h"

namespace kestrova {

namespace {

constexpr int kMaxDepth = 128;

// Members matched by exact name at the top level; other members are
// skipped whatever they hold; a member given twice is refused. A wrong
// shape is noted and the reading goes on, so that text which is not JSON
// at all is still told apart (400) from JSON of the wrong shape (422).
class UploadReader {
 public:
  using json = nlohmann::json;

  std::optional<std::string> filename, content;
  // Which of the text's strings (keys and values alike, counted from 0 in
  // the order they stand) the two were.
  size_t filename_string = 0, content_string = 0;
  std::string shape_error;       // a 422
  std::string parse_error_text;  // a 400

  bool null() { return scalar("null", nullptr); }
  bool boolean(bool) { return scalar("boolean", nullptr); }
  bool number_integer(json::number_integer_t) { return scalar("integer", nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return scalar("integer", nullptr); }
  bool number_float(json::number_float_t, const std::string&) { return scalar("floating point", nullptr); }
  bool string(std::string& s) { return scalar("string", &s); }
  bool binary(json::binary_t&) { return scalar("bytes", nullptr); }

  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    ++strings_;
    if (depth_ != 1) return true;
    key_ = k;
    if (slot() && !seen_.insert(k).second) shape("duplicate field `" + k + "`");
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (parse_error_text.empty()) parse_error_text = ex.what();
    return false;
  }

 private:
  int depth_ = 0;
  bool top_is_object_ = false;
  std::string key_;
  std::set<std::string> seen_;
  size_t strings_ = 0;  // the strings read so far

  void shape(std::string why) {
    if (shape_error.empty()) shape_error = std::move(why);
  }

  std::optional<std::string>* slot() {
    if (depth_ != 1 || !top_is_object_) return nullptr;
    if (key_ == "filename") return &filename;
    if (key_ == "content_base64") return &content;
    return nullptr;
  }

  bool scalar(const char* kind, std::string* s) {
    if (s) ++strings_;
    if (depth_ == 0) {
      shape(std::string("invalid type: ") + kind + ", expected struct SyncAttachmentPayload");
      return true;
    }
    std::optional<std::string>* target = slot();
    if (!target) return true;
    if (!s)
      shape(std::string("invalid type: ") + kind + ", expected a string at field `" + key_ + "`");
    else if (shape_error.empty()) {
      *target = std::move(*s);
      (target == &filename ? filename_string : content_string) = strings_ - 1;
    }
    return true;
  }

  bool open(bool object) {
    if (depth_ >= kMaxDepth) {
      parse_error_text = "recursion limit exceeded";
      return false;
    }
    if (depth_ == 0) {
      top_is_object_ = object;
      if (!object) shape("invalid type: sequence, expected struct SyncAttachmentPayload");
    } else if (slot()) {
      shape(std::string("invalid type: ") + (object ? "map" : "sequence") + ", expected a string at field `" + key_ +
            "`");
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ > 0 || !top_is_object_) return true;
    if (!filename) shape("missing field `filename`");
    if (!content) shape("missing field `content_base64`");
    return true;
  }
};

// {"filename":"<JSON text>","content_base64":"<Base64>"} and nothing else,
// as a spoke writes it. None for any other shape (the JSON reader then
// judges it); the Base64 part is left where it lies.
std::optional<UploadBody> read_compact_form(std::string_view body) {
  constexpr std::string_view head = "{\"filename\":\"", middle = ",\"content_base64\":\"", tail = "\"}";
  if (!body.starts_with(head) || !body.ends_with(tail)) return std::nullopt;
  size_t i = head.size();
  while (i < body.size() && body[i] != '"') i += body[i] == '\\' ? 2 : 1;
  if (i >= body.size()) return std::nullopt;
  auto name = parse_json(body.substr(head.size() - 1, i - head.size() + 2), nullptr, false);
  if (!name.is_string()) return std::nullopt;
  std::string_view rest = body.substr(i + 1);
  if (rest.size() < middle.size() + tail.size() || !rest.starts_with(middle)) return std::nullopt;
  std::string_view content = rest.substr(middle.size(), rest.size() - middle.size() - tail.size());
  // Text that needs no unescaping: anything else goes to the reader.
  for (char c : content)
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return std::nullopt;
  return UploadBody{name.get<std::string>(), true, content, {}};
}

// The body's text for the JSON reader with each long string that needs no
// unescaping (a file's Base64: printable ASCII but the quote and the
// backslash) left where it lies, an empty string standing in its place, so
// the reader never copies it (nlohmann keeps a token twice as it reads
// it). Which strings stand for long ones is known by their place among the
// text's strings, as the envelope's scan knows its own
// (link/envelope_scan.h), never by what a string holds. None when the
// rest passes kMostText: the reader then reads the whole.
constexpr size_t kLongString = 4096;
constexpr size_t kMostText = size_t{64} << 10;

struct MarkedText {
  std::string text;
  struct Long {
    size_t string;  // its place among the text's strings
    std::string_view in_body;
  };
  std::vector<Long> strings;

  // The long string the `string`th string of the text stands for, if any.
  std::optional<std::string_view> long_string(size_t string) const {
    auto it = std::lower_bound(strings.begin(), strings.end(), string,
                               [](const Long& l, size_t n) { return l.string < n; });
    if (it == strings.end() || it->string != string) return std::nullopt;
    return it->in_body;
  }
};

std::optional<MarkedText> mark_long_strings(std::string_view body) {
  auto plain = [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; };
  MarkedText out;
  auto add = [&out](std::string_view s) {
    out.text.append(s);
    return out.text.size() <= kMostText;
  };
  size_t strings = 0;
  for (size_t i = 0; i < body.size(); ++strings) {
    size_t quote = std::min(body.find('"', i), body.size());
    if (!add(body.substr(i, quote - i))) return std::nullopt;
    if (quote == body.size()) break;
    size_t end = quote + 1;
    while (end < body.size() && plain(body[end])) ++end;
    if (end < body.size() && body[end] == '"' && end - quote - 1 >= kLongString) {
      if (!add("\"\"")) return std::nullopt;
      out.strings.push_back({strings, body.substr(quote + 1, end - quote - 1)});
      i = end + 1;
      continue;
    }
    // Any other string, through its closing quote.
    while (end < body.size() && body[end] != '"') end += body[end] == '\\' ? 2 : 1;
    end = std::min(end + 1, body.size());
    if (!add(body.substr(quote, end - quote))) return std::nullopt;
    i = end;
  }
  return out;
}

// What the reader read from a marked text, its marks taken back to the
// long strings where they lie.
UploadBody from_marked(UploadReader& reader, const MarkedText& marked) {
  UploadBody body;
  if (auto s = marked.long_string(reader.filename_string))
    body.filename = std::string(*s);
  else
    body.filename = std::move(*reader.filename);
  if (auto s = marked.long_string(reader.content_string)) {
    body.in_place = true;
    body.in_request = *s;
  } else {
    body.owned = std::move(*reader.content);
  }
  return body;
}

}  // namespace

UploadBody read_upload_body(const HttpRequest& request) {
  if (!is_json_content_type(request.header("content-type")))
    throw HubRefusal(415, "Expected request with `Content-Type: application/json`");
  if (request.body.size() > kUploadBodyLimit)
    throw HubRefusal(413, "Failed to buffer the request body: length limit exceeded");
  if (auto compact = read_compact_form(request.body)) return std::move(*compact);
  // Text that does not read, read whole again: its error is told in its
  // own words and place.
  if (auto marked = mark_long_strings(request.body)) {
    UploadReader reader;
    if (read_json(marked->text, &reader)) {
      if (!reader.shape_error.empty()) JsonBody::refuse_shape(reader.shape_error);
      return from_marked(reader, *marked);
    }
  }
  UploadReader reader;
  if (!read_json(request.body, &reader))
    throw HubRefusal(400, "Failed to parse the request body as JSON: " +
                                          (reader.parse_error_text.empty() ? std::string("invalid JSON")
                                                                           : reader.parse_error_text));
  if (!reader.shape_error.empty()) JsonBody::refuse_shape(reader.shape_error);
  return UploadBody{std::move(*reader.filename), false, {}, std::move(*reader.content)};
}

}  // namespace kestrova
