// The hub's router: method and raw path to one handler. Paths are matched
// segment by segment before any decoding, so an encoded '/' inside a record
// id never changes the route; ":name" matches one whole segment and reaches
// the handler percent-decoded; a static segment wins over a parameter.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_server.h"
#include "hub/hub_state.h"
#include "hub/link_marks.h"
#include "link/binding.h"

namespace kestrova {

// A JSON body may hold 2 MiB once decrypted; its envelope is twice that in
// hex plus a little JSON, so this caps what an unauthenticated peer can make
// the hub hold before the envelope is even checked.
inline constexpr size_t kJsonBodyLimit = 2 * 1024 * 1024;
inline constexpr size_t kEnvelopeCap = kLinkEnvelopeCap;
static_assert(kEnvelopeCap == 2 * kJsonBodyLimit + 64 * 1024);

struct HubRequest {
  const HubServerState& state;
  const HttpRequest& http;          // the body is the decrypted text
  std::vector<std::string> params;  // decoded, in path order
  Admission* admission = nullptr;   // null on the plain routes

  const std::string& id() const { return params.at(0); }
  // The raw text after the first '?', "" when there is none.
  std::string_view query() const;
};

using HubHandler = HttpResponse (*)(HubRequest&);

// One row of the route table. Adding a route is one row and one handler in
// its resource's routes_<resource>.cpp.
struct HubRoute {
  const char* method;
  const char* path;  // e.g. "/owners/:id"
  HubHandler handler;
  size_t envelope_cap = kEnvelopeCap;  // largest raw request body taken
};

class Router {
 public:
  explicit Router(const std::vector<HubRoute>& routes);

  // The largest raw body any route of the target's path takes (the default
  // cap for paths the table does not hold).
  size_t envelope_cap(std::string_view target) const;
  // The largest raw body any route takes.
  size_t largest_cap() const;
  bool has_path(std::string_view target) const { return find(target, nullptr) != nullptr; }
  // The route pattern ("/owners/:id") that takes this method and target,
  // or none.
  std::optional<std::string> route_of(std::string_view method, std::string_view target) const;

  // Runs the matching handler: 404 (empty) for an unknown path, 405 with
  // Allow for a known path and another method (the server hands HEAD over as
  // GET and drops the body).
  // Failures become statuses: HubRefusal its status and text, a refused clinic
  // change 400/404/409, anything else a bare 500.
  HttpResponse dispatch(const HubServerState& state, const HttpRequest& request,
                        Admission* admission = nullptr) const;

 private:
  struct Segment {
    bool param;
    std::string text;
  };
  struct Pattern {
    std::string path;
    std::vector<Segment> segments;
    std::vector<HubRoute> routes;  // registration order
    std::string allow;
    size_t cap = kEnvelopeCap;
  };
  const Pattern* find(std::string_view target, std::vector<std::string_view>* raw_params) const;

  std::vector<Pattern> patterns_;
};

// The path part of a request target (before the first '?').
std::string_view target_path(std::string_view target);

}  // namespace kestrova
