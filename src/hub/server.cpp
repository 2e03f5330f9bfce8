#include "hub/server.h"

#include <cstdio>
#include <exception>

#include "core/clock.h"
#include "hub/link_marks.h"
#include "hub/middleware.h"
#include "hub/routes.h"

namespace kestrova {

HubServer::HubServer(HubServerState state)
    : state_(std::move(state)), routes_(hub_route_table()), plain_(update_routes()) {}

HubServer::~HubServer() { stop(); }

HttpResponse HubServer::handle(HttpRequest& request) const {
  // The version query and the installers go without an envelope.
  if (plain_.has_path(request.target)) return plain_.dispatch(state_, request);
  return envelope_middleware(state_, request, routes_.envelope_cap(request.target),
                             [this](const HttpRequest& opened, Admission& admission) {
                               return routes_.dispatch(state_, opened, &admission);
                             });
}

uint16_t HubServer::start(uint16_t port, const std::string& address) {
  // Nonces and change ids past their 30 days go at each start (and, while
  // the hub runs, every few thousand writes), by the link's clock: never
  // earlier than the time the last prune kept.
  if (state_.db) {
    try {
      auto lock = state_.db->lock();
      state_.link->saw(kept_link_time(lock.db()));
      prune_link_marks(lock.db(), state_.link->now());
    } catch (const std::exception& e) {
      std::fprintf(stderr, "Hub could not prune old nonces: %s\n", e.what());
    }
  }
  // The time-outs and the connection cap as the installation sets them
  // (KESTROVA_HTTP_*, like the headless shell). Each route's own cap is
  // applied as soon as its header is read: only the upload's path takes
  // large bodies, and only it gets a longer deadline for them.
  HttpServerOptions options = http_options_from_env();
  options.body_limit = routes_.largest_cap();
  options.on_head = [this](const HttpRequest& head, size_t& limit) -> std::optional<HttpResponse> {
    limit = routes_.envelope_cap(head.target);
    return std::nullopt;
  };
  http_ = std::make_unique<HttpServer>([this](HttpRequest& r) { return handle(r); }, std::move(options));
  uint16_t bound = http_->start(address, port);
  std::printf("Embedded HTTP Server listening on http://%s:%u\n", address.c_str(), bound);
  std::fflush(stdout);
  return bound;
}

void HubServer::stop() {
  if (http_) http_->stop();
}

std::shared_ptr<HubServer> spawn_hub_server(HubServerState state, uint16_t port) {
  auto server = std::make_shared<HubServer>(std::move(state));
  try {
    server->start(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Hub server not started: %s\n", e.what());
    return nullptr;
  }
  return server;
}

}  // namespace kestrova
