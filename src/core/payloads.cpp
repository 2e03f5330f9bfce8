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
