#include "hub/json_body.h"

#include <cctype>
#include <limits>

#include "hub/answers.h"
#include "hub/router.h"
#include "link/json_reader.h"

namespace kestrova {

namespace {

constexpr int kMaxDepth = 128;

struct TooDeep : std::runtime_error {
  TooDeep() : std::runtime_error("recursion limit exceeded") {}
};

std::string lower_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

[[noreturn]] void wrong_kind(const char* name, const json& v, const char* expected) {
  JsonBody::refuse_shape("invalid type: " + kind_of(v) + ", expected " + expected + " at field `" + name + "`");
}

}  // namespace

bool is_json_content_type(const std::string& value) {
  std::string mime = lower_trimmed(std::string_view(value).substr(0, value.find(';')));
  size_t slash = mime.find('/');
  if (slash == std::string::npos || mime.substr(0, slash) != "application") return false;
  std::string sub = mime.substr(slash + 1);
  return sub == "json" || (sub.size() > 5 && sub.ends_with("+json"));
}

void JsonBody::refuse_shape(const std::string& why) {
  throw HubRefusal(422, "Failed to deserialize the JSON body into the target type: " + why);
}

JsonBody JsonBody::read(const HttpRequest& request, const char* record) {
  if (!is_json_content_type(request.header("content-type")))
    throw HubRefusal(415, "Expected request with `Content-Type: application/json`");
  if (request.body.size() > kJsonBodyLimit)
    throw HubRefusal(413, "Failed to buffer the request body: length limit exceeded");

  JsonBody body;
  std::set<std::string> seen;
  auto watch = [&](int depth, json::parse_event_t ev, json& parsed) {
    if ((ev == json::parse_event_t::object_start || ev == json::parse_event_t::array_start) && depth >= kMaxDepth)
      throw TooDeep();
    if (ev == json::parse_event_t::key && depth == 1) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!seen.insert(k).second) body.repeated_.insert(k);
    }
    return true;
  };
  try {
    body.object_ = parse_json<json>(request.body, watch);
  } catch (const std::exception& e) {
    throw HubRefusal(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
  if (!body.object_.is_object())
    refuse_shape("invalid type: " + kind_of(body.object_) + ", expected struct " + record);
  return body;
}

const json* JsonBody::member(const char* name) const {
  if (repeated_.count(name)) refuse_shape(std::string("duplicate field `") + name + "`");
  auto it = object_.find(name);
  return it == object_.end() ? nullptr : &*it;
}

std::string JsonBody::text(const char* name) const {
  const json* v = member(name);
  if (!v || v->is_null()) {
    if (!v) refuse_shape(std::string("missing field `") + name + "`");
    wrong_kind(name, *v, "a string");
  }
  if (!v->is_string()) wrong_kind(name, *v, "a string");
  return v->get<std::string>();
}

std::optional<std::string> JsonBody::opt_text(const char* name) const {
  const json* v = member(name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_kind(name, *v, "a string");
  return v->get<std::string>();
}

std::optional<int64_t> JsonBody::opt_integer(const char* name) const {
  const json* v = member(name);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<int64_t>();
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->get<uint64_t>());
  wrong_kind(name, *v, "i64");
}

int64_t JsonBody::integer(const char* name) const {
  const json* v = member(name);
  if (!v) refuse_shape(std::string("missing field `") + name + "`");
  auto n = opt_integer(name);
  if (!n) wrong_kind(name, *v, "i64");
  return *n;
}

double JsonBody::number(const char* name) const {
  const json* v = member(name);
  if (!v) refuse_shape(std::string("missing field `") + name + "`");
  if (!v->is_number()) wrong_kind(name, *v, "f64");
  return v->get<double>();
}

std::vector<std::string> JsonBody::texts(const char* name) const {
  const json* v = member(name);
  if (!v) refuse_shape(std::string("missing field `") + name + "`");
  if (!v->is_array()) wrong_kind(name, *v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) wrong_kind(name, e, "a string");
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace kestrova
