// Reading a route's JSON body, in this order: a JSON content type (else 415),
// at most 2 MiB once decrypted (else 413), one well-formed JSON value (else
// 400), an object whose members have the record's kinds (else 422). Members
// are matched by exact name; unknown ones are skipped whatever they hold; a
// record member given twice is refused. Every refusal is a HubRefusal with
// a short plain-text explanation.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/command.h"
#include "core/http_server.h"

namespace kestrova {

class JsonBody {
 public:
  // `record` names the payload in explanations ("BatchIdsPayload").
  static JsonBody read(const HttpRequest& request, const char* record);

  // Required members: absent or null is refused.
  std::string text(const char* name) const;
  int64_t integer(const char* name) const;  // a JSON integer within 64 bits
  double number(const char* name) const;    // any JSON number
  std::vector<std::string> texts(const char* name) const;
  // Optional members: absent or null reads as none.
  std::optional<std::string> opt_text(const char* name) const;
  std::optional<int64_t> opt_integer(const char* name) const;

  // The acting user of every change payload.
  std::string user_id() const { return text("user_id"); }

  // One member of a payload into `out`, read by out's kind as above; pairs
  // as read_administered_items and read_invoice_items (pair_members.cpp).
  void take(const char* name, std::string& out) const { out = text(name); }
  void take(const char* name, std::optional<std::string>& out) const { out = opt_text(name); }
  void take(const char* name, int64_t& out) const { out = integer(name); }
  void take(const char* name, std::optional<int64_t>& out) const { out = opt_integer(name); }
  void take(const char* name, std::vector<AdministeredItem>& out) const;
  void take(const char* name, std::vector<InvoiceItemInput>& out) const;

  // The member as sent, or nullptr when absent (for shapes of a route's own).
  const json* member(const char* name) const;
  // A 422 with "Failed to deserialize the JSON body into the target type: why".
  [[noreturn]] static void refuse_shape(const std::string& why);

 private:
  json object_;
  std::set<std::string> repeated_;
};

// A change payload (core/payloads.h) read by its field list, member by
// member in that order, so the first fault refused is the same as when each
// was read by hand in the payload's JSON order.
template <class P>
P read_payload(const HttpRequest& request) {
  JsonBody body = JsonBody::read(request, P::kRecord);
  P p;
  P::fields(p, [&body](const char* name, auto& member) { body.take(name, member); });
  return p;
}

// "application/json" or "application/<anything>+json", parameters allowed.
bool is_json_content_type(const std::string& value);

}  // namespace kestrova
