// The order in which connections give their slots to a newcomer at the
// cap, as tables over what each has done: no sockets, a fixed clock. The
// counters are those with what the socket tells (asked), but where the
// asking itself is tested.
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
  c.asked = true;
  return c;
}

// Answered for the last time `for_` ago, and draining before its close.
ConnCounters draining(std::chrono::milliseconds for_) {
  ConnCounters c = idle(for_);
  c.draining = true;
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
  c.asked = true;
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
  c.head_whole = true;
  return c;
}

ConnCounters with_waiting(ConnCounters c, uint64_t bytes) {
  c.waiting = bytes;
  return c;
}
// Its head whole: read, or its end among the bytes waiting.
ConnCounters whole(ConnCounters c) {
  c.head_whole = true;
  return c;
}
ConnCounters leaving(ConnCounters c) {
  c.answer_leaving = true;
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
      // 1. One answered and draining, the longest first, before anyone; so
      // too while its client still sends (its bytes are not a request).
      {"answered and draining first",
       {idle(9s), dripper(3s), draining(5ms), draining(20ms)},
       anyone,
       3},
      {"draining while its client still sends, before a body just begun",
       {body(20ms, 1, 100000), with_waiting(draining(5ms), 40000)},
       anyone,
       1},
      // Not while its answer has not all reached the client.
      {"draining, its answer still leaving",
       {leaving(draining(5s)), body(1s, 20000, 60000)},
       anyone,
       1},
      // 2. The longest idle never admitted, before anyone under way.
      {"idle never admitted first",
       {dripper(5s), idle(1s), idle(3s), idle(9s, true)},
       anyone,
       2},
      // 3. Never admitted and behind the pace over its life, furthest behind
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
      // 4. A body that keeps the pace but cannot come whole by its
      // deadline at it, the slowest first.
      {"the slowest body that cannot end",
       {idle(9s, true), paced_flood(10s, 1500), paced_flood(10s, 1100), paced_flood(10s, 1300)},
       anyone,
       2,
       true},
      // 5. A head still coming, never admitted, the slowest first: after
      // a body that cannot end, before one yet to show the pace.
      {"a body that never ends before a head still coming",
       {head(5ms, 2050), paced_flood(20s)},
       anyone,
       1,
       true},
      {"a head still coming, the slowest first",
       {body(20ms, 1, 100000), head(5ms, 2050), head(40ms, 2060), with_waiting(idle(2ms), 2050)},
       anyone,
       2,
       true},
      // 6. A body of 1 KB or more that has not shown the pace by its own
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
      // 7. The longest idle admitted connection.
      {"the longest idle admitted",
       {idle(1s, true), idle(3s, true), idle(50ms), whole(head(20ms, 200))},
       anyone,
       1},
      // A connection whose worker waits for its next request counts as idle.
      {"answered and waiting for the next counts as idle",
       {answering(idle(2s)), idle(1s, true)},
       anyone,
       0},
      // 8. Idle only a moment, never admitted first, then the longest.
      {"idle a moment, never admitted first",
       {idle(80ms, true), idle(10ms), idle(30ms), whole(head(10ms, 200))},
       anyone,
       2},
      // 9. A request on its way: never admitted, not behind, able to end in
      // time (its head whole, or a body that keeps the pace); the slowest
      // first, one all come last.
      {"the slowest on its way",
       {body(2s, 16000, 40000), whole(head(10ms, 200)), body(1s, 1300, 15000)},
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
       {whole(with_waiting(idle(5s), 230)), idle(2s, true)},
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
      {"whole, in the socket", {whole(with_waiting(idle(0ms), 230))}, {}, {}},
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

// A head still coming never outranks a whole request: beside heads that
// came 2 KB at once a few milliseconds ago (a flood that reopens them, a
// byte a second after), a desk's request still unread in the socket, one
// read whole but its head not parsed yet, a ping read whole, and a body at
// 100 KB/s (from its first milliseconds on) each keep their slots; the
// flood's slowest head is closed, and its address becomes suspect.
TEST(HttpEviction, AHeadStillComingNeverOutranksAWholeRequest) {
  const Case shapes[] = {
      {"a whole request still unread", {whole(with_waiting(idle(3ms), 600))}, {}, {}},
      {"a whole request, its head not parsed yet", {whole(head(4ms, 600))}, {}, {}},
      {"a ping read whole", {body(1ms, 450, 450)}, {}, {}},
      {"a body at 100 KB/s", {body(2s, 200000, 2700000)}, {}, {}},
      {"a body at 100 KB/s, its first milliseconds", {body(5ms, 500, 2700000)}, {}, {}},
  };
  for (const Case& shape : shapes) {
    std::vector<ConnCounters> conns = {head(2ms, 2050, "10.0.1.1"), with_waiting(idle(1ms, false, "10.0.1.2"), 2050),
                                       head(6ms, 2056, "10.0.1.3")};
    conns.push_back(shape.conns[0]);
    auto got = pick_eviction(conns, {"10.9.9.9"}, now);
    ASSERT_TRUE(got) << shape.what;
    EXPECT_EQ(got->index, 2u) << shape.what;  // the flood's slowest
    EXPECT_FALSE(got->ask) << shape.what;
    EXPECT_TRUE(got->nowhere) << shape.what;
  }
}

// The socket is asked only of the connections pick_eviction names, each
// once: the choice is the one made with every socket asked. Each case
// gives the connections as their counters tell and as their sockets do.
TEST(HttpEviction, AskingTheSocketsNamedChoosesAsAskingThemAll) {
  struct Socketed {
    const char* what;
    std::vector<std::pair<ConnCounters, ConnCounters>> conns;  // {counters, with the socket}
    Newcomer newcomer;
    std::optional<size_t> closed;
  };
  auto unasked = [](ConnCounters c) {
    c.asked = false;
    c.waiting = 0;
    c.head_whole = c.request_size > 0;
    c.answer_leaving = false;
    return c;
  };
  auto as_told = [&](ConnCounters c) { return std::pair{unasked(c), c}; };
  const ConnCounters flood_head = with_waiting(idle(1ms, false, "10.0.1.1"), 2050);
  const ConnCounters ping = whole(with_waiting(idle(2ms, false, "10.0.2.1"), 600));
  const Socketed cases[] = {
      // A desk's kept-alive connection idle a while, the flood's heads not
      // read yet: the heads are found before the desk's slot is given.
      {"heads unread beside a desk's idle connection",
       {as_told(idle(300ms, true)), as_told(ping), as_told(flood_head), as_told(with_waiting(idle(3ms), 2040))},
       {"10.9.9.9"},
       3},
      // A fresh desk connection whose request has not landed yet stays
      // idle a moment; one whose request has landed is on its way.
      {"a fresh connection before a request landed",
       {as_told(idle(4ms)), as_told(ping), as_told(body(1s, 20000, 60000))},
       {"10.9.9.9"},
       0},
      {"idle a moment, or a request landed",
       {as_told(idle(300ms, true)), as_told(ping), as_told(idle(1ms))},
       {"10.9.9.9"},
       0},
      // Draining: gives way first, unless its answer is still leaving.
      {"draining, its answer leaving",
       {as_told(leaving(draining(50ms))), as_told(with_waiting(draining(5ms), 9000)), as_told(ping)},
       {"10.9.9.9"},
       1},
      {"idle a long while, a request landed meanwhile",
       {as_told(whole(with_waiting(idle(5s), 230))), as_told(idle(2s)), as_told(flood_head)},
       {"10.9.9.9"},
       1},
      // A suspect newcomer asks nothing it could not take.
      {"suspect: only what it may take",
       {as_told(idle(300ms, true)), as_told(flood_head), as_told(dripper(3s))},
       {"10.9.9.9", false, true},
       2},
  };
  for (const Socketed& c : cases) {
    std::vector<ConnCounters> told, all;
    for (const auto& [counters, socket] : c.conns) {
      told.push_back(counters);
      all.push_back(socket);
    }
    auto everything = pick_eviction(all, c.newcomer, now);
    ASSERT_TRUE(!everything || !everything->ask) << c.what;
    EXPECT_EQ(everything ? std::optional<size_t>(everything->index) : std::nullopt, c.closed) << c.what;
    auto got = pick_eviction(told, c.newcomer, now);
    size_t asks = 0;
    for (; got && got->ask && asks <= told.size(); ++asks) {
      EXPECT_FALSE(told[got->index].asked) << c.what << ": asked twice";
      told[got->index] = all[got->index];
      got = pick_eviction(told, c.newcomer, now);
    }
    EXPECT_EQ(got ? std::optional<size_t>(got->index) : std::nullopt, c.closed) << c.what;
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
