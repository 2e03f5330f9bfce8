#include "spoke/change_route.h"

#include <utility>

#include "link/path_segment.h"

namespace kestrova {

namespace {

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
  return nullptr;
}

}  // namespace

ChangeRoute ChangeRoute::of(const std::string& method, const std::string& endpoint) {
  ChangeRoute r{method, split(endpoint)};
  for (auto& s : r.segments) s = decode_path_segment(s);
  return r;
}

bool ChangeRoute::is(const char* m, const char* pattern) const {
  if (method != m) return false;
  std::vector<std::string> want = split(pattern);
  if (want.size() != segments.size()) return false;
  for (size_t i = 0; i < want.size(); ++i)
    if (!want[i].starts_with(':') && want[i] != segments[i]) return false;
  return true;
}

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

}  // namespace kestrova
