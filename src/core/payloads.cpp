/*
 * Converts payload members to JSON values and back, with one overload per member type, picked as a
 * payload's `fields` list visits its members. Writers build the values that payload_text turns
 * into text. Readers overwrite their target and let the JSON library's exceptions out on a wrong
 * kind. The optional and list readers accept null; the plain string and integer ones throw on it.
 */
#include "core/payloads.h"

#include "core/errors.h"

namespace kestrova {

json payload_value(const std::string& v) { return v; }
json payload_value(const OptText& v) { return v ? json(*v) : json(nullptr); }
json payload_value(int64_t v) { return v; }
json payload_value(const std::optional<int64_t>& v) { return v ? json(*v) : json(nullptr); }

json payload_value(const std::vector<AdministeredItem>& v) {
  json items = json::array();
  for (const auto& it : v) items.push_back(json::array({it.item_id, it.quantity}));
  return items;
}

json payload_value(const std::vector<InvoiceItemInput>& v) {
  json items = json::array();
  for (const auto& it : v) items.push_back(json::array({it.description, it.amount}));
  return items;
}

void read_payload_value(const json& j, std::string& out) { out = j.get<std::string>(); }
void read_payload_value(const json& j, OptText& out) {
  out = j.is_null() ? OptText() : OptText(j.get<std::string>());
}
void read_payload_value(const json& j, int64_t& out) {
  // get<int64_t> alone would turn 2.7 into 2 and true into 1, so those are refused first.
  if (!j.is_number_integer()) throw json::type_error::create(302, "expected an integer", &j);
  out = j.get<int64_t>();
}
void read_payload_value(const json& j, std::optional<int64_t>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  // emplace() sets 0 before the read, so a throw leaves 0 here, not an empty optional.
  read_payload_value(j, out.emplace());
}

void read_payload_value(const json& j, std::vector<AdministeredItem>& out) {
  out.clear();
  // Null reads as an empty list; at() throws on a pair with an entry lacking.
  for (const auto& it : j.is_null() ? json::array() : j) {
    int64_t quantity = 0;
    read_payload_value(it.at(1), quantity);
    out.push_back({it.at(0).get<std::string>(), quantity});
  }
}

void read_payload_value(const json& j, std::vector<InvoiceItemInput>& out) {
  out.clear();
  // get<double> also takes integers: an amount of 12 reads as 12.0.
  for (const auto& it : j.is_null() ? json::array() : j)
    out.push_back({it.at(0).get<std::string>(), it.at(1).get<double>()});
}

std::string payload_text(const json& j) {
  try {
    return j.dump();
  } catch (const json::exception& e) {
    throw CmdError(e.what());
  }
}

std::string build_user_query_payload(const std::string& user_id) {
  json j;
  j["user_id"] = user_id;
  return payload_text(j);
}

}  // namespace kestrova
