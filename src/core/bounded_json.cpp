/*
 * Parses JSON in two passes. DepthCheck follows the parser's events with nothing but a depth
 * counter, check_json turns the outcome into a verdict, and parse_bounded_json builds a value only
 * when that verdict is Ok.
 */
#include "core/bounded_json.h"

#include "link/json_reader.h"

namespace kestrova {

namespace {

// A callback that answers false stops the parse. Scalars and keys go through, and only opening a
// container can exceed the limit.
class DepthCheck : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit DepthCheck(size_t max_depth) : max_(max_depth) {}
  bool too_deep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool enter() {
    // The limit itself is allowed: with max_ = 2, [[1]] passes, while the third bracket of [[[1]]]
    // makes depth_ 3 and stops the parse.
    if (++depth_ <= max_) return true;
    too_deep = true;
    return false;
  }
  bool leave() {
    --depth_;
    return true;
  }
  size_t max_;
  size_t depth_ = 0;
};

}  // namespace

JsonCheck check_json(std::string_view text, size_t max_depth) {
  DepthCheck check(max_depth);
  bool ok = read_json(text, &check);
  // Asked before ok, or a parse stopped by enter() could be reported as Invalid. Text malformed
  // beyond that point therefore still counts as TooDeep.
  if (check.too_deep) return JsonCheck::TooDeep;
  return ok ? JsonCheck::Ok : JsonCheck::Invalid;
}

Result<json> parse_bounded_json(std::string_view text, size_t max_depth) {
  const char* const invalid = "Invalid JSON body";
  switch (check_json(text, max_depth)) {
    case JsonCheck::TooDeep: return Result<json>::fail(ErrorKind::BadInput, "The JSON body is nested too deeply");
    case JsonCheck::Invalid: return Result<json>::fail(ErrorKind::BadInput, invalid);
    case JsonCheck::Ok: break;
  }
  json j = parse_json<json>(text, nullptr, false);
  // With exceptions turned off, a failed parse shows only as a discarded value.
  if (j.is_discarded()) return Result<json>::fail(ErrorKind::BadInput, invalid);
  return Result<json>::ok(std::move(j));
}

}  // namespace kestrova
