// The order in which connections give their slots to a newcomer at the
// cap, as one table over what each has done: no sockets, a fixed clock.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "core/http_eviction.h"

using namespace kestrova;
using namespace std::chrono_literals;
using Time = ConnCounters::Time;

namespace {

const Time now = Time{} + 1000s;

// Waiting for a request's first byte for `for_`.
ConnCounters idle(std::chrono::milliseconds for_, bool admitted = false, const char* address = "10.0.0.1") {
  ConnCounters c;
  c.address = address;
  c.admitted = admitted;
  c.idle_since = now - for_;
  return c;
}

// A request whose head is still coming: begun `ago`, `read` bytes of it
// read; its deadline 60 s after its first byte.
ConnCounters head(std::chrono::milliseconds ago, uint64_t read, const char* address = "10.0.0.1") {
  ConnCounters c;
  c.address = address;
  c.request_since = now - ago;
  c.request_read = read;
  c.deadline = c.request_since + 60s;
  return c;
}

// A request whose `head_bytes` came at once `ago`, then `came` bytes of a
// body of `length`.
ConnCounters body(std::chrono::milliseconds ago, uint64_t came, uint64_t length, const char* address = "10.0.0.1",
                  uint64_t head_bytes = 150) {
  ConnCounters c = head(ago, head_bytes + came, address);
  c.request_size = head_bytes + length;
  c.body_since = c.request_since;
  c.body_read = came;
  c.body_size = length;
  return c;
}

ConnCounters with_waiting(ConnCounters c, uint64_t bytes) {
  c.waiting = bytes;
  return c;
}
ConnCounters admitted(ConnCounters c) {
  c.admitted = true;
  return c;
}
ConnCounters answering(ConnCounters c) {
  c.answering = true;
  return c;
}

// The shapes that recur: a head dripped a byte at a time, bodies that keep
// about 1.1 KB/s and cannot come whole by their deadline, a desk's ping
// (230 bytes) and upload.
ConnCounters dripper(std::chrono::milliseconds ago, const char* address = "10.0.0.1") {
  return head(ago, 60 + static_cast<uint64_t>(ago.count() / 1000), address);
}
ConnCounters paced_flood(std::chrono::milliseconds ago, double per_second = 1100, const char* address = "10.0.0.1") {
  return body(ago, static_cast<uint64_t>(per_second * static_cast<double>(ago.count()) / 1000), 100000, address);
}

struct Case {
  const char* what;
  std::vector<ConnCounters> conns;
  Newcomer newcomer;
  std::optional<size_t> closed;  // none: the newcomer is refused
  bool nowhere = false;
};

TEST(HttpEviction, TheOrderAtTheCap) {
  const Newcomer anyone{"10.9.9.9"};
  const Case cases[] = {
      // 1. The longest idle never admitted, before anyone under way.
      {"idle never admitted first",
       {dripper(5s), idle(1s), idle(3s), idle(9s, true)},
       anyone,
       2},
      // 2. Never admitted and behind the pace over its life, furthest behind
      // first; its address becomes suspect. Youth is no excuse.
      {"the furthest behind",
       {idle(9s, true), dripper(2s), dripper(8s), paced_flood(20s), head(300ms, 40)},
       anyone,
       2,
       true},
      {"a young head that is behind",
       {idle(9s, true), head(500ms, 40)},
       anyone,
       1,
       true},
      // A small request owes no more than itself: a slow one is behind
      // by what it lacks only, after the real drippers.
      {"a slow small request after the drippers",
       {body(1s, 150, 350), dripper(3s)},
       anyone,
       1,
       true},
      // 3. A body that keeps the pace but cannot come whole by its
      // deadline at it, the slowest first.
      {"the slowest body that cannot end",
       {idle(9s, true), paced_flood(10s, 1500), paced_flood(10s, 1100), paced_flood(10s, 1300)},
       anyone,
       2,
       true},
      // 4. A body of 1 KB or more that has not shown the pace by its own
      // bytes yet, the slowest first; before a desk's kept-alive connection.
      {"one that never ends before one yet to show the pace",
       {body(200ms, 100, 15000), paced_flood(20s)},
       anyone,
       1,
       true},
      {"a body yet to bring 1 KB",
       {idle(9s, true), body(20ms, 1, 100000), body(1s, 20000, 60000)},
       anyone,
       1,
       true},
      {"a body slower than the pace after a large head",
       {idle(9s, true), body(2s, 500, 5000, "10.0.0.1", 60000)},
       anyone,
       1,
       true},
      // 5. The longest idle admitted connection.
      {"the longest idle admitted",
       {idle(1s, true), idle(3s, true), idle(50ms), head(20ms, 200)},
       anyone,
       1},
      // An answered connection draining before its close, or whose worker
      // waits for its next request, counts as idle.
      {"answered and waiting counts as idle",
       {answering(idle(2s)), idle(1s, true)},
       anyone,
       0},
      // 6. Idle only a moment, never admitted first, then the longest.
      {"idle a moment, never admitted first",
       {idle(80ms, true), idle(10ms), idle(30ms), head(10ms, 200)},
       anyone,
       2},
      // 7. A request on its way: never admitted, not behind, able to end in
      // time; the slowest first, one all come last.
      {"the slowest on its way",
       {body(2s, 16000, 40000), head(10ms, 200), body(1s, 1300, 15000)},
       anyone,
       2},
      {"one whose bytes all came goes last",
       {with_waiting(body(2s, 200, 30000), 29800), body(1s, 20000, 60000)},
       anyone,
       1},
      // Never: a request being answered, nor an admitted one under way.
      {"nothing to close",
       {answering(body(2s, 80, 80)), admitted(dripper(9s)), admitted(paced_flood(30s))},
       anyone,
       std::nullopt},
      // Bytes waiting in the socket: a request landed on an idle
      // connection is on its way, not idle; a request's waiting bytes count
      // as come.
      {"a request landed is not idle",
       {with_waiting(idle(5s), 230), idle(2s, true)},
       anyone,
       1},
      {"waiting bytes count as come",
       {with_waiting(head(2s, 100), 3000), head(2s, 100)},
       anyone,
       1,
       true},
  };
  for (const Case& c : cases) {
    auto got = pick_eviction(c.conns, c.newcomer, now);
    EXPECT_EQ(got ? std::optional<size_t>(got->index) : std::nullopt, c.closed) << c.what;
    if (got && c.closed) {
      EXPECT_EQ(got->nowhere, c.nowhere) << c.what;
    }
  }
}

// A request on its way is never taken for a dripper: beside bodies that
// keep 1.1 KB/s and never end, each shape of a desk's request keeps its
// slot, and it is the flood's address that becomes suspect.
TEST(HttpEviction, ARequestOnItsWayOutranksAPacedFlood) {
  const Case shapes[] = {
      {"whole, in the socket", {with_waiting(idle(0ms), 230)}, {}, {}},
      {"whole, read", {body(1ms, 80, 80)}, {}, {}},
      {"its head, the body 30 ms later", {body(25ms, 0, 80)}, {}, {}},
      {"at 20 KB/s", {head(6ms, 120)}, {}, {}},
      {"a body under 1 KB", {body(100ms, 650, 850)}, {}, {}},
      {"15 KB at 1.3 KB/s, its first half second", {body(500ms, 650, 15000)}, {}, {}},
      {"15 KB at 1.3 KB/s", {body(5s, 6500, 15000)}, {}, {}},
  };
  for (const Case& shape : shapes) {
    std::vector<ConnCounters> conns = {paced_flood(3s, 1150), paced_flood(40s, 1100), paced_flood(500ms, 1200)};
    conns.push_back(shape.conns[0]);
    auto got = pick_eviction(conns, {"10.9.9.9"}, now);
    ASSERT_TRUE(got) << shape.what;
    EXPECT_EQ(got->index, 1u) << shape.what;  // the flood's slowest
    EXPECT_TRUE(got->nowhere) << shape.what;
  }
}

// Within an address's share only its own connections give way, whatever
// the others do, and its own being suspect changes nothing there; outside
// it, a newcomer from an address just closed for getting nowhere takes
// only the slot of one idle never admitted or behind.
TEST(HttpEviction, AnAddressShareAndASuspectAddress) {
  const char* mine = "10.0.0.7";
  const Case cases[] = {
      {"its own share: its own only",
       {idle(9s), dripper(9s), body(1s, 2000, 50000, mine), paced_flood(10s, 1100, mine)},
       {mine, true, false},
       3,
       true},
      {"its own share, suspect: the same",
       {idle(9s), body(1s, 2000, 50000, mine), paced_flood(10s, 1100, mine)},
       {mine, true, true},
       2,
       true},
      {"its own share, nothing of its own to close",
       {idle(9s), dripper(9s), answering(body(1s, 80, 80, mine))},
       {mine, true, false},
       std::nullopt},
      {"suspect: an idle one never admitted",
       {paced_flood(10s), idle(1s)},
       {mine, false, true},
       1},
      {"suspect: one behind",
       {paced_flood(10s), idle(5s, true), dripper(3s)},
       {mine, false, true},
       2,
       true},
      {"suspect: nothing behind, so refused",
       {paced_flood(10s), idle(5s, true), idle(10ms), head(10ms, 200)},
       {mine, false, true},
       std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = pick_eviction(c.conns, c.newcomer, now);
    EXPECT_EQ(got ? std::optional<size_t>(got->index) : std::nullopt, c.closed) << c.what;
    if (got && c.closed) {
      EXPECT_EQ(got->nowhere, c.nowhere) << c.what;
    }
  }
}

}  // namespace
