// Which connection gives its slot to a newcomer when the HTTP server is
// full: one pure function over what each connection has done, so the
// order can be read in one place and tested without sockets.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestrova {

// What one connection has done, read at one moment.
struct ConnCounters {
  using Time = std::chrono::steady_clock::time_point;
  std::string_view address;  // the client's
  bool admitted = false;     // a request of it was admitted (HttpRequest::mark_admitted)
  bool answering = false;    // a request read whole is being answered
  bool draining = false;     // answered for the last time: drained a moment, then closed
  Time idle_since{};         // waiting for a request's first byte (or draining) since; {} while one is under way
  // The request under way: since its first byte, the bytes of it read
  // (head and body), those read or waiting when it began (a read may take
  // bytes from the socket before they are counted), its whole size once
  // its head is read (the head and the body's length; 0 before), and its
  // deadline.
  Time request_since{};
  uint64_t request_read = 0;
  uint64_t request_came = 0;
  uint64_t request_size = 0;
  Time deadline{};
  // Its body, once its reading began: since when, the bytes of it that
  // came, and its length (declared, else the limit in force).
  Time body_since{};
  uint64_t body_read = 0;
  uint64_t body_size = 0;
  // The head of the request under way, or of the one waiting in the
  // socket, came whole (its blank line was read, or is among the bytes
  // waiting).
  bool head_whole = false;
  // What only the socket tells, asked of the few connections that need it
  // (a system call each): whether it was asked, the bytes waiting in it
  // (counted as come; the head's end looked for among them), and, for one
  // draining, whether its answer has still not all reached the client.
  bool asked = false;
  uint64_t waiting = 0;
  bool answer_leaving = false;
};

struct Newcomer {
  std::string_view address;
  // At its address's share: only its own connections may give way.
  bool own_share = false;
  // One of its address's connections was just closed for getting nowhere.
  bool suspect = false;
};

struct Eviction {
  size_t index;  // into the counters given
  bool nowhere;  // closed for getting nowhere: its address becomes suspect
  // Not chosen yet: the socket of connection `index` must be asked first
  // (its answer could change the choice), then the function called again.
  bool ask = false;
};

// The connection to close for `newcomer`, none when it must be refused; or
// the one whose socket to ask before choosing. Each connection is asked at
// most once. The order, and why, is written once in src/core/README.md
// (the HTTP server's connection cap).
std::optional<Eviction> pick_eviction(std::span<const ConnCounters> conns, const Newcomer& newcomer,
                                      ConnCounters::Time now);

}  // namespace kestrova
