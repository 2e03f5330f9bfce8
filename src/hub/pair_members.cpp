/*
 * Turns a JSON list of two-entry arrays into typed vectors for the JsonBody::take overloads at the
 * end. The whole list is vetted by pair_list before either reader converts an entry, so e[0] and
 * e[1] exist when they are indexed. Refusals leave by exception, so the caller's vector is
 * assigned only after every entry has been read.
 */
#include "hub/pair_members.h"

#include <limits>

#include "hub/answers.h"

namespace kestrova {

namespace {

// The member's entries, each checked to be a pair.
const json& pair_list(const JsonBody& body, const char* name) {
  const json* list = body.member(name);
  if (!list) JsonBody::refuse_shape(std::string("missing field `") + name + "`");
  if (!list->is_array()) JsonBody::refuse_shape(std::string("invalid type: expected a sequence at field `") + name + "`");
  for (const auto& e : *list) {
    if (!e.is_array()) JsonBody::refuse_shape(std::string("invalid type: expected a tuple of size 2 at field `") + name + "`");
    if (e.size() < 2)
      JsonBody::refuse_shape("invalid length " + std::to_string(e.size()) + ", expected a tuple of size 2 at field `" +
                             name + "`");
    if (e.size() > 2)
      throw HubRefusal(400, "Failed to parse the request body as JSON: trailing entries in a pair at field `" +
                                std::string(name) + "`");
  }
  return *list;
}

std::string text_of(const json& v, const char* name) {
  if (!v.is_string()) JsonBody::refuse_shape(std::string("invalid type: expected a string at field `") + name + "`");
  return v.get<std::string>();
}

}  // namespace

std::vector<AdministeredItem> read_administered_items(const JsonBody& body, const char* name) {
  std::vector<AdministeredItem> out;
  for (const auto& e : pair_list(body, name)) {
    const json& q = e[1];
    // The range test comes before the int64_t conversion, which would wrap a larger unsigned
    // value: 9223372036854775808 is refused, not read as a negative number. A number written 2.0
    // is held as floating point and does not fit either.
    bool fits = q.is_number_integer() &&
                (!q.is_number_unsigned() || q.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max()));
    // The text is checked before `fits` is acted on, so [1, 2.5] is refused for its first entry,
    // the missing string.
    std::string id = text_of(e[0], name);
    if (!fits) JsonBody::refuse_shape(std::string("invalid type: expected i64 at field `") + name + "`");
    out.push_back({std::move(id), q.get<int64_t>()});
  }
  return out;
}

std::vector<InvoiceItemInput> read_invoice_items(const JsonBody& body, const char* name) {
  std::vector<InvoiceItemInput> out;
  for (const auto& e : pair_list(body, name)) {
    std::string description = text_of(e[0], name);
    if (!e[1].is_number()) JsonBody::refuse_shape(std::string("invalid type: expected f64 at field `") + name + "`");
    out.push_back({std::move(description), e[1].get<double>()});
  }
  return out;
}

void JsonBody::take(const char* name, std::vector<AdministeredItem>& out) const {
  out = read_administered_items(*this, name);
}

void JsonBody::take(const char* name, std::vector<InvoiceItemInput>& out) const {
  out = read_invoice_items(*this, name);
}

}  // namespace kestrova
