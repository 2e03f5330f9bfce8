// The one blocking HTTP client (libcurl) behind the hub probe, the replay,
// the pull, the cloud link and the updater. One client per task: calls on
// one client run one at a time and reuse its connections.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/result.h"

namespace kestrova {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  bool success() const { return status >= 200 && status <= 299; }
  std::optional<std::string> header(const std::string& lower_name) const;
};

// The reply, or the transport's error text (nothing sent, no connection,
// time-out, a request that could not be built).
struct HttpResult : Result<HttpReply> {
  // On a failure after the answer's head had arrived (a body that broke
  // off, a sink that refused): that answer's status; 0 when none arrived.
  long status_seen = 0;
};

struct HttpLimits {
  // Zero leaves the library's default (connect) or no bound (whole request).
  std::chrono::milliseconds connect{0};
  std::chrono::milliseconds whole{0};
  // For large transfers instead of `whole`: give up when fewer than
  // `low_speed_bytes` arrive per second for `low_speed_time`. This also
  // bounds the wait for the first byte.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
  // When set and true, a request in flight is abandoned (within about a
  // second) and fails; the owner's thread can then stop.
  const std::atomic<bool>* cancel = nullptr;
  // Zero: no bound of its own. Otherwise the answer's first byte must
  // arrive within this time (a low-speed window longer than this then
  // governs only the transfer).
  std::chrono::milliseconds first_byte{0};

  // Connecting and the whole request bounded by the same time.
  static HttpLimits whole_request(std::chrono::milliseconds t) { return {t, t, 0, {}, nullptr, {}}; }
};

// Abandons every transfer in flight, and fails every later one, within
// about a second: the program is stopping (a stop signal), and a download
// or pull must not hold it up.
void stop_all_http_transfers();
// True once stop_all_http_transfers() has been called: the program is
// stopping, and other work that would hold the stop up (a sign-in's bcrypt
// waiting behind others) is refused instead.
bool program_stopping();

// False for a value holding a byte below 0x20 other than tab, or 0x7F:
// such a value would split or corrupt the request's header.
bool valid_header_value(std::string_view value);

// A request body read piece by piece (an upload from a file): `read` fills
// up to n bytes and answers how many, 0 at the end; a negative answer
// aborts the request (the caller keeps its own reason). `size` is the whole
// body's length, sent as Content-Length.
struct HttpBodySource {
  uint64_t size = 0;
  std::function<long(char* buf, size_t n)> read;
};

// Receives an answer's body piece by piece (a download to a file) in place
// of HttpReply::body, with the answer's status; answering false aborts the
// transfer (the caller keeps its own reason).
using HttpBodySink = std::function<bool(long status, std::string_view piece)>;

// The standard reason phrase of a status code ("Not Found"), or "" for a
// code that has none.
std::string_view http_reason_phrase(long status);

// "404 Not Found": the status, a space and its standard reason phrase, or
// "<unknown status code>" for a status that has none.
std::string status_text(long status);

class HttpClient {
 public:
  explicit HttpClient(HttpLimits limits);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and reads the whole answer. A body goes with any
  // method (GET included); redirects are answered, never followed. A header
  // with an invalid name or value fails the request before anything is sent.
  HttpResult request(std::string_view method, const std::string& url,
                     const HttpHeaders& headers = {}, std::string_view body = {});

  // The same with a streamed body in either direction: the request body
  // from `source` when given (instead of `body`), the answer's body to `sink`
  // when given (HttpReply::body then stays empty).
  HttpResult stream(std::string_view method, const std::string& url, const HttpHeaders& headers,
                    const HttpBodySource* source, const HttpBodySink& sink, std::string_view body = {});

  const HttpLimits& limits() const { return limits_; }

  // Only from a sink, during its transfer: the answer's Content-Length when
  // it announced one (a buffer can then be sized once).
  std::optional<uint64_t> announced_length() const;

 private:
  HttpLimits limits_;
  std::mutex m_;
  void* easy_ = nullptr;  // CURL*, kept for connection reuse
};

}  // namespace kestrova
