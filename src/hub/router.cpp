/*
 * Groups the route rows by path into patterns at construction, then answers a request by finding
 * the pattern that fits its path, picking the row for its method, decoding the path parameters and
 * calling the handler. The cap lookup, route_of and dispatch share one find, so they agree on the
 * pattern a target belongs to. Refusals and standard exceptions thrown by a handler become answers
 * in dispatch.
 */
#include "hub/router.h"

#include <cstdio>
#include <exception>

#include "clinic/refusal.h"
#include "hub/answers.h"
#include "core/utf8.h"
#include "link/path_segment.h"

namespace kestrova {

namespace {

// The path must begin with '/': find checks this for requests, and a table row has to keep to it.
// "/" gives one empty segment and "/owners/" gives two, so a trailing slash makes a different
// path.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  path.remove_prefix(1);  // the leading '/'
  while (true) {
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

int refusal_status(RefusalKind kind) {
  switch (kind) {
    case RefusalKind::BadInput: return 400;
    case RefusalKind::NotFound: return 404;
    case RefusalKind::Conflict: return 409;
    case RefusalKind::Failure: return 500;
  }
  return 400;
}

}  // namespace

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

std::string_view HubRequest::query() const {
  std::string_view t = http.target;
  size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

Router::Router(const std::vector<HubRoute>& routes) {
  for (const auto& r : routes) {
    Pattern* p = nullptr;
    for (auto& existing : patterns_)
      if (existing.path == r.path) p = &existing;
    if (!p) {
      patterns_.push_back({r.path, {}, {}, {}, 0});
      // This pointer holds only until the next push_back may move the patterns, which is why each
      // row looks its pattern up afresh.
      p = &patterns_.back();
      for (auto seg : split_path(r.path)) {
        bool param = !seg.empty() && seg[0] == ':';
        p->segments.push_back({param, std::string(param ? seg.substr(1) : seg)});
      }
    }
    p->routes.push_back(r);
    // A GET row followed by a PATCH row of the same path builds "GET,HEAD,PATCH".
    if (!p->allow.empty()) p->allow += ",";
    p->allow += r.method;
    if (std::string_view(r.method) == "GET") p->allow += ",HEAD";
    if (r.envelope_cap > p->cap) p->cap = r.envelope_cap;
  }
}

const Router::Pattern* Router::find(std::string_view target, std::vector<std::string_view>* raw_params) const {
  std::string_view path = target_path(target);
  if (path.empty() || path[0] != '/') return nullptr;
  auto segs = split_path(path);
  const Pattern* best = nullptr;
  for (const auto& p : patterns_) {
    if (p.segments.size() != segs.size()) continue;
    bool fits = true;
    // A parameter needs a non-empty segment, so "/owners/" does not fit "/owners/:id".
    for (size_t i = 0; i < segs.size() && fits; ++i)
      fits = p.segments[i].param ? !segs[i].empty() : p.segments[i].text == segs[i];
    if (!fits) continue;
    // The first segment where the two differ decides: static beats ":name".
    if (best) {
      // For "/a/b/c", the pattern "/a/:x/c" beats "/:y/b/c" whichever was registered first,
      // because the first segment already differs. If no segment differs in kind, `better` stays
      // false and the earlier pattern is kept.
      bool better = false;
      for (size_t i = 0; i < segs.size(); ++i) {
        if (p.segments[i].param == best->segments[i].param) continue;
        better = !p.segments[i].param;
        break;
      }
      if (!better) continue;
    }
    best = &p;
  }
  // The collected segments are views into the target's text and must not outlive it.
  if (best && raw_params) {
    raw_params->clear();
    for (size_t i = 0; i < segs.size(); ++i)
      if (best->segments[i].param) raw_params->push_back(segs[i]);
  }
  return best;
}

std::optional<std::string> Router::route_of(std::string_view method, std::string_view target) const {
  const Pattern* p = find(target, nullptr);
  if (!p) return std::nullopt;
  for (const auto& r : p->routes)
    if (method == r.method) return p->path;
  return std::nullopt;
}

size_t Router::envelope_cap(std::string_view target) const {
  const Pattern* p = find(target, nullptr);
  return p ? p->cap : kEnvelopeCap;
}

size_t Router::largest_cap() const {
  size_t cap = kEnvelopeCap;
  for (const auto& p : patterns_)
    if (p.cap > cap) cap = p.cap;
  return cap;
}

HttpResponse Router::dispatch(const HubServerState& state, const HttpRequest& request, Admission* admission) const {
  std::vector<std::string_view> raw;
  const Pattern* p = find(request.target, &raw);
  if (!p) return status_answer(404);

  // (The server answers HEAD as GET without the body.)
  const HubRoute* route = nullptr;
  for (const auto& r : p->routes)
    if (request.method == r.method) route = &r;
  if (!route) {
    HttpResponse r = status_answer(405);
    r.headers.emplace_back("Allow", p->allow);
    return r;
  }

  HubRequest req{state, request, {}, admission};
  for (auto seg : raw) {
    // UTF-8 is checked on the decoded text, since valid ASCII such as "%FF" can decode to a byte
    // that is not UTF-8. The refusal quotes the segment as it was sent.
    std::string decoded = decode_path_segment(seg);
    if (!is_valid_utf8(decoded))
      return text_answer(400, "Invalid URL: Cannot parse `" + utf8_lossy(seg) + "` as a path segment");
    req.params.push_back(std::move(decoded));
  }

  HttpResponse answer;
  try {
    // The std::exception clause has to stay last, or it would catch the types derived from it
    // first and answer them with 500.
    answer = route->handler(req);
  } catch (const HubRefusal& r) {
    answer = r.answer();
  } catch (const Refusal& r) {
    answer = status_answer(refusal_status(r.kind));
  } catch (const DbError& e) {
    // A constraint the change breaks is the change's fault (see or_fail).
    if (e.is_conflict()) {
      answer = status_answer(409);
    } else {
      // The error's text goes to stderr only; the caller sees a bare status.
      std::fprintf(stderr, "Hub route %s %s failed: %s\n", route->method, route->path, e.what());
      answer = status_answer(500);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Hub route %s %s failed: %s\n", route->method, route->path, e.what());
    answer = status_answer(500);
  }
  return answer;
}

}  // namespace kestrova
