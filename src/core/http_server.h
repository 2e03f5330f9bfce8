// A small HTTP/1.1 server on Boost.Beast (thread per connection, keep-alive)
// behind request/response types of our own, so only http_server.cpp pays
// for Beast's headers. Used by the headless shell and the hub.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrova {

struct HttpRequest {
  std::string method;  // upper case, as sent
  std::string target;  // raw path and query, not decoded
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string remote_address;

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// Lets a streaming handler (Server-Sent Events) write to an open answer.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // False once the peer is gone or the server is stopping.
  virtual bool write(std::string_view chunk) = 0;
  virtual bool open() const = 0;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the header is sent without a length and stream() writes the
  // body until it returns; the connection then closes.
  std::function<void(StreamWriter&)> stream;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  HttpServer(Handler handler, size_t body_limit);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and starts accepting on a thread of its own; answers the bound
  // port (useful with port 0). Throws std::runtime_error when it cannot bind.
  uint16_t start(const std::string& address, uint16_t port);
  // Stops accepting, closes every connection and joins their threads.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova
