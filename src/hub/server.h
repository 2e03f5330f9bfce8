// The hub's HTTP server: plain HTTP on all IPv4 interfaces at hub_port,
// the route table behind the envelope middleware, and the plain /update/*
// routes beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/http_server.h"
#include "hub/hub_state.h"
#include "hub/router.h"

namespace kestrova {

class HubServer {
 public:
  explicit HubServer(HubServerState state);
  ~HubServer();

  // Binds and serves; prints "Embedded HTTP Server listening on
  // http://<address>:<port>". Throws std::runtime_error when it cannot bind.
  uint16_t start(uint16_t port, const std::string& address = "0.0.0.0");
  void stop();

  // One request, as the connection hands it over; its body may be opened
  // where it lies.
  HttpResponse handle(HttpRequest& request) const;

 private:
  HubServerState state_;
  Router routes_;
  Router plain_;
  std::unique_ptr<HttpServer> http_;
};

// Set-up's start of the hub: the server, or none when the port cannot be
// bound (reported on the error stream; the rest of the application runs on).
std::shared_ptr<HubServer> spawn_hub_server(HubServerState state, uint16_t port);

}  // namespace kestrova
