// The HTTP/1.1 server of the headless shell and the hub, on Boost.Beast
// behind request/response types of our own, so only http_server.cpp pays
// for Beast's headers.
//
// A few I/O threads, each with its own share of the connections, read and
// write them asynchronously; the handlers, which may block (a command waiting on the database, a large
// snapshot), run on a fixed pool of worker threads; a streamed answer (SSE,
// a body of unknown length) runs on a thread of its own, up to a limit, so a
// stream that lasts until the client leaves never holds a worker. Open
// connections are capped and every phase of a connection has a time-out, so
// idle or half-sent connections cannot starve the server of descriptors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/env_settings.h"

namespace kestrova {

struct HttpRequest {
  std::string method;  // upper case, as sent
  std::string target;  // raw path and query, not decoded
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string remote_address;
  // Set by the server for the request's connection.
  std::shared_ptr<std::atomic<bool>> admitted_flag{};

  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The handler's word that the client proved itself (an envelope that
  // opened, the right key): its connection then keeps its slot when the
  // server is full and a newcomer needs one.
  void mark_admitted() const {
    if (admitted_flag) admitted_flag->store(true, std::memory_order_relaxed);
  }
};

// Lets a streaming handler write to an open answer.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Blocks until the chunk is handed to the socket; false once the peer is
  // gone, a write timed out (the reader is slower than the low-speed rule,
  // HttpServerOptions::body_timeout) or the server is stopping.
  virtual bool write(std::string_view chunk) = 0;
  virtual bool open() const = 0;
};

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the header is sent without a length and stream() writes the
  // body until it returns; the connection then closes. stream() must return
  // soon after write() or open() answers false.
  std::function<void(StreamWriter&)> stream;
  // With `stream`: runs first, on the stream's own thread, before anything
  // is sent, and may block (a wait for a turn); answering a response sends
  // that one instead, whole, and the connection then closes. `out.open()`
  // turns false when the server stops.
  std::function<std::optional<HttpResponse>(const StreamWriter& out)> before_stream{};
};

struct HttpServerOptions {
  size_t body_limit = 2 * 1024 * 1024;  // larger bodies are answered 413
  size_t io_threads = 2;                // read and write the connections, each its share
  size_t workers = 16;                  // run the handlers
  size_t max_streams = 64;              // streamed answers running at once; more are answered 503
  // At the cap (and at an address's share) a newcomer takes the slot of
  // the connection pick_eviction names (core/http_eviction.h), else it is
  // answered 503, drained a moment without a slot, and closed. Also kept
  // under the open-file limit.
  size_t max_connections = static_cast<size_t>(kHttpMaxConnections.fallback);
  // One client address holds at most this many slots (0: a quarter of the
  // cap); over it, one of that address's own makes room by the same rule,
  // else the newcomer is refused.
  size_t max_per_address = 0;
  // From a connection's (or a request's) first byte to its full head.
  std::chrono::milliseconds header_timeout{kHttpHeaderMs.fallback};
  // Longest wait for the next piece of a body, or to write the next piece of
  // an answer; a body's sender must also bring kLowSpeedBytes a second over
  // each such time, or the connection is closed, and a streamed answer's
  // reader take as much, or the stream ends (its write() fails).
  std::chrono::milliseconds body_timeout{kHttpBodyMs.fallback};
  static constexpr size_t kLowSpeedBytes = 1024;
  std::chrono::milliseconds idle_timeout{kHttpIdleMs.fallback};  // a kept-alive connection with no new request
  // The whole request, head and body, from its first byte: this long for a
  // body up to kNormalBody, proportionally longer for a larger one (its
  // declared length, else the limit in force), so a client dripping a byte
  // now and then cannot hold a slot for ever.
  std::chrono::milliseconds request_timeout{60'000};
  static constexpr size_t kNormalBody = 2 * 1024 * 1024;
  // Request bodies being read and handled share this much memory (0: twice
  // body_limit, so two of the largest fit at once), each charged by the
  // room its buffer was given, which grows with the bytes that came (a
  // quarter, or 64 KiB, over them at most; to the declared length once an
  // eighth of it came, never past it), never
  // reserved from the declared length; a body that would grow past what is
  // left is answered 503 at once. A body of a MiB or more lies in a mapping
  // of its own, handed back to the system once it is freed, and the heaps
  // are trimmed on a worker after it.
  // The first kUncountedBody bytes of each body are not counted: the
  // connection cap bounds those, and a small request (a ping) is never
  // refused for want of memory that large bodies hold.
  size_t body_budget = 0;
  static constexpr size_t kUncountedBody = 64 * 1024;
  // Called on an I/O thread, or on the worker that answered the
  // connection's last request (so it must not block), after the head is
  // read, before the body: may change this request's body limit, or answer at
  // once (the body is then not read and the connection is closed after the
  // answer). `head` carries no body.
  std::function<std::optional<HttpResponse>(const HttpRequest& head, size_t& body_limit)> on_head;
};

class HttpServer {
 public:
  // The handler may take the request's body (move it out or reuse it).
  using Handler = std::function<HttpResponse(HttpRequest&)>;

  HttpServer(Handler handler, size_t body_limit);
  HttpServer(Handler handler, HttpServerOptions options);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, starts the threads and accepts; answers the bound port (useful
  // with port 0). Throws std::runtime_error when it cannot bind or start
  // its threads.
  uint16_t start(const std::string& address, uint16_t port);
  // Stops accepting, closes every connection, lets running handlers and
  // streams finish, and joins every thread it started.
  void stop();

  // Open connections right now (for tests and diagnostics).
  size_t open_connections() const;

  struct Impl;  // defined in http_server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

// The defaults with the settings for tests and installations applied:
// KESTROVA_HTTP_HEADER_MS, KESTROVA_HTTP_BODY_MS, KESTROVA_HTTP_IDLE_MS
// (the three time-outs; the whole request's deadline is twice the body's
// time-out) and KESTROVA_HTTP_MAX_CONNECTIONS. Throws SettingError
// (core/env_settings.h) naming the setting and its range.
HttpServerOptions http_options_from_env(HttpServerOptions defaults = {});

// Raises this process's soft limit on open files to its hard limit; answers
// the soft limit in force afterwards. The server calls it at start.
uint64_t raise_open_file_limit();

}  // namespace kestrova
