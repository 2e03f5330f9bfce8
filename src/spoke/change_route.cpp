/*
 * Turns a change, given as method, endpoint and JSON payload, into a short phrase for people to
 * read. The endpoint is split into segments and matched against route patterns, which yields the
 * kind of change. The longer form then adds words from the payload, looking up owner and pet names
 * in the database. Each step has a fallback, so an unknown route, a missing row or an unreadable
 * payload gives a plainer phrase.
 */
#include "spoke/change_route.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "core/errors.h"
#include "core/payloads.h"
#include "link/path_segment.h"

namespace kestrova {

namespace {

// One leading slash is dropped and a trailing one adds nothing: "/pets/7" and "pets/7/" both give
// "pets", "7". A double slash inside the path does give an empty segment.
std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (!path.empty()) {
    size_t slash = path.find('/');
    out.push_back(std::string(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The record a route's first segment names.
const char* noun_of(const std::string& resource) {
  static const std::pair<const char*, const char*> nouns[] = {
      {"owners", "owner"},          {"pets", "pet"},           {"medical_records", "medical record"},
      {"queue", "queue entry"},     {"appointments", "appointment"}, {"invoices", "invoice"},
      {"inventory", "inventory item"}, {"prescriptions", "prescription"}, {"users", "user account"}};
  for (const auto& [name, noun] : nouns)
    if (resource == name) return noun;
  // Null marks a resource without a noun; describe_change must test for it before building text.
  return nullptr;
}

}  // namespace

// Splits before decoding, so that an escaped slash inside an id cannot create an extra segment.
ChangeRoute ChangeRoute::of(const std::string& method, const std::string& endpoint) {
  ChangeRoute r{method, split(endpoint)};
  for (auto& s : r.segments) s = decode_path_segment(s);
  return r;
}

// The segment counts must be equal, and a pattern segment that starts with ':' accepts any text.
// "/invoices/:id/pay" matches "/invoices/12/pay" but not "/invoices/12".
bool ChangeRoute::is(const char* m, const char* pattern) const {
  if (method != m) return false;
  std::vector<std::string> want = split(pattern);
  if (want.size() != segments.size()) return false;
  for (size_t i = 0; i < want.size(); ++i)
    if (!want[i].starts_with(':') && want[i] != segments[i]) return false;
  return true;
}

// The special routes are tested before the general noun rules, which would otherwise take some of
// them: PATCH /inventory/7 gives "stock change of inventory item 7", not "change to inventory item
// 7". A route that fits nothing comes back as its method and endpoint.
std::string describe_change(const std::string& method, const std::string& endpoint) {
  ChangeRoute r = ChangeRoute::of(method, endpoint);
  const char* noun = r.segments.empty() ? nullptr : noun_of(r.segments[0]);
  if (r.is("POST", "/auth/change_password")) return "password change";
  if (r.is("POST", "/medical_records/:id/attachments")) return "attachment to medical record " + r.at(1);
  if (r.is("DELETE", "/medical_records/:id/attachments/:name"))
    return "deletion of attachment " + r.at(3) + " of medical record " + r.at(1);
  if (r.is("PATCH", "/invoices/:id/pay")) return "payment of invoice " + r.at(1);
  if (r.is("PATCH", "/users/:id/role")) return "role change of user account " + r.at(1);
  if (r.is("PATCH", "/users/:id/reset-password")) return "password reset of user account " + r.at(1);
  if (r.is("PATCH", "/inventory/:id")) return "stock change of inventory item " + r.at(1);
  if (noun && r.segments.size() == 1 && method == "POST") return std::string("new ") + noun;
  if (noun && r.segments.size() == 2) {
    if (method == "PATCH" || method == "PUT") return std::string("change to ") + noun + " " + r.at(1);
    if (method == "DELETE") return std::string("deletion of ") + noun + " " + r.at(1);
  }
  return method + " " + endpoint;
}

namespace {

std::string in_quotes(const std::string& name) { return "\"" + name + "\""; }

// A row's name as this copy holds it, quoted, else the kind and id.
std::string name_of(Db& db, const char* table, const char* kind, const std::string& id) {
  // Stays empty when the query fails or finds no row, and the result is then, for example, "pet
  // 7". The table name is pasted into the SQL, so callers must pass a fixed name; the id is bound.
  std::optional<std::string> name;
  ignore_failure<DbError>("the id still names it", [&] {
    Stmt st(db, std::string("SELECT name FROM ") + table + " WHERE id = ?1");
    st.bind(1, id);
    if (st.step()) name = st.opt_text(0);
  });
  return name ? in_quotes(*name) : std::string(kind) + " " + id;
}

std::string patient(Db& db, const std::string& pet_id) { return name_of(db, "pets", "pet", pet_id); }

// Amounts 12.5 and 7.25 give "19.75"; an empty list gives "0.00".
std::string total_of(const std::vector<InvoiceItemInput>& items) {
  double total = 0;
  for (const auto& item : items) total += item.amount;
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", total);
  return text;
}

// What names the new record, or "" for a route that creates none.
std::string new_record_words(Db& db, const ChangeRoute& r, const std::string& payload) {
  // A payload that does not fit its type throws from here; the describe_change that takes a
  // payload catches it.
  if (r.is("POST", "/owners")) return in_quotes(from_json_text<CreateOwnerPayload>(payload).name);
  if (r.is("POST", "/pets")) {
    auto p = from_json_text<CreatePetPayload>(payload);
    return in_quotes(p.name) + " of " + name_of(db, "owners", "owner", p.owner_id);
  }
  if (r.is("POST", "/medical_records"))
    return "for " + patient(db, from_json_text<CreateMedicalRecordPayload>(payload).pet_id);
  if (r.is("POST", "/queue")) return "for " + patient(db, from_json_text<CreateQueuePayload>(payload).pet_id);
  if (r.is("POST", "/appointments")) {
    auto p = from_json_text<CreateAppointmentPayload>(payload);
    return in_quotes(p.title) + " for " + patient(db, p.pet_id);
  }
  if (r.is("POST", "/invoices")) {
    auto p = from_json_text<CreateInvoicePayload>(payload);
    return "of " + total_of(p.items) + " for " + patient(db, p.pet_id);
  }
  if (r.is("POST", "/prescriptions")) {
    auto p = from_json_text<CreatePrescriptionPayload>(payload);
    return "of " + in_quotes(p.medication_name) + " for " + patient(db, p.pet_id);
  }
  if (r.is("POST", "/users")) return in_quotes(from_json_text<CreateUserPayload>(payload).username);
  return "";
}

}  // namespace

// With a pet "Rex" whose owner is stored as "Ann", POST /pets gives: new pet "Rex" of "Ann". The
// words are assigned only once they are complete, so an exception leaves them empty and never half
// a phrase.
std::string describe_change(Db& db, const std::string& method, const std::string& endpoint,
                            const std::string& payload) {
  std::string kind = describe_change(method, endpoint);
  std::string words;
  try {
    words = new_record_words(db, ChangeRoute::of(method, endpoint), payload);
  } catch (const std::exception&) {
    // a payload that does not read: the kind alone
  }
  return words.empty() ? kind : kind + " " + words;
}

}  // namespace kestrova
