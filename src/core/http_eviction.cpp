#include "core/http_eviction.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "core/http_server.h"

namespace kestrova {

namespace {

using Time = ConnCounters::Time;

// A connection idle for less than this may have its request on the way.
constexpr std::chrono::milliseconds kIdleGrace{100};
constexpr double kPace = HttpServerOptions::kLowSpeedBytes;  // bytes a second
constexpr double kDone = std::numeric_limits<double>::infinity();

// The ranks, first to give way first (see pick_eviction).
enum Rank {
  kDraining,
  kIdleNeverAdmitted,
  kBehind,
  kNeverEnds,
  kHeadComing,
  kBodyNotShown,
  kIdleAdmitted,
  kIdleAMoment,
  kOnItsWay,
  kNever,
};

// Where a connection stands: by rank, then `first` (lower first), then
// `key` (lower first).
struct Place {
  Rank rank;
  int first = 0;
  double key = 0;
  bool operator<(const Place& o) const { return std::tie(rank, first, key) < std::tie(o.rank, o.first, o.key); }
};

double seconds(Time::duration d) { return std::max(std::chrono::duration<double>(d).count(), 1e-6); }

Place place(const ConnCounters& c, Time now) {
  // Answered for the last time: the server closes it anyway, once its
  // answer has reached the client.
  if (c.draining) return c.answer_leaving ? Place{kNever} : Place{kDraining, 0, -seconds(now - c.idle_since)};
  bool waits = c.idle_since != Time{};
  if (waits && c.waiting == 0) {
    double idle_for = seconds(now - c.idle_since);
    if (now - c.idle_since >= kIdleGrace) return {c.admitted ? kIdleAdmitted : kIdleNeverAdmitted, 0, -idle_for};
    return {kIdleAMoment, c.admitted ? 1 : 0, -idle_for};
  }
  if (c.admitted || (!waits && c.answering)) return {kNever};
  // A request whose bytes wait in the socket before the connection began
  // to read it is on its way when its head is whole there, else a head
  // still coming: its pace, those bytes since the connection began to
  // wait (its first byte came some time after).
  if (waits) return {c.head_whole ? kOnItsWay : kHeadComing, 0, static_cast<double>(c.waiting) / seconds(now - c.idle_since)};
  if (c.request_since == Time{}) return {kOnItsWay, 0, kDone};  // not set yet: just begun

  // The request over its whole life, from its first byte, as its deadline
  // counts: behind the pace, owing no more than its own size.
  double life = seconds(now - c.request_since);
  double came = static_cast<double>(std::max(c.request_read + c.waiting, c.request_came));
  double size = static_cast<double>(c.request_size);
  double owed = life * kPace;
  if (size > 0) owed = std::min(owed, size);
  if (came < owed) return {kBehind, 0, came - owed};
  if (size > 0 && came >= size) return {kOnItsWay, 0, kDone};
  // Its head not read yet: whole (read, or its end among the bytes
  // waiting) it is a request on its way, else a head still coming.
  if (c.body_since == Time{}) return {c.head_whole ? kOnItsWay : kHeadComing, 0, came / life};

  // Its body by its own bytes and time: one too small to show the pace is
  // on its way; a larger one must have shown it (kPace bytes at least, at
  // kPace over its life) and be able to come whole by the deadline at it.
  double body = static_cast<double>(c.body_read + c.waiting);
  double pace = body / seconds(now - c.body_since);
  if (static_cast<double>(c.body_size) < kPace) return {kOnItsWay, 0, pace};
  if (body < kPace || pace < kPace) return {kBodyNotShown, 0, pace};
  bool ends = c.deadline > now && seconds(c.deadline - now) * pace >= static_cast<double>(c.body_size) - body;
  return {ends ? kOnItsWay : kNeverEnds, 0, pace};
}

}  // namespace

std::optional<Eviction> pick_eviction(std::span<const ConnCounters> conns, const Newcomer& newcomer, Time now) {
  // A newcomer from an address that was just closed for getting nowhere
  // takes no slot of a connection getting somewhere: a flood that reopens
  // what is closed would otherwise close its own young connections, and
  // whoever comes after them, in a loop. Within its own share it replaces
  // only its own.
  Rank last = newcomer.suspect && !newcomer.own_share ? kBehind : kOnItsWay;
  std::optional<size_t> best, moment;
  Place best_place{kNever}, moment_place{kNever};
  for (size_t i = 0; i < conns.size(); ++i) {
    if (newcomer.own_share && conns[i].address != newcomer.address) continue;
    Place p = place(conns[i], now);
    if (!conns[i].asked && p.rank == kIdleAMoment && !conns[i].admitted && p < moment_place) {
      moment = i;
      moment_place = p;
    }
    if (p.rank > last || !(p < best_place)) continue;
    best = i;
    best_place = p;
  }
  if (!best) return std::nullopt;
  // What the socket tells moves a connection later in the order, but for
  // one idle only a moment, never admitted, whose socket may hold a head
  // still coming (and a body yet to show the pace, which may show it and
  // yet be unable to end: either got nowhere). So the one chosen is asked,
  // and those before anything is closed after heads still coming.
  if (!conns[*best].asked) return Eviction{*best, false, true};
  if (best_place.rank > kHeadComing && last >= kHeadComing && moment) return Eviction{*moment, false, true};
  // Behind the pace, a body that has not shown it will come whole by its
  // deadline, or a head still coming beside whole requests: it got
  // nowhere, so its address's next newcomers take no busy slot.
  return Eviction{*best, best_place.rank >= kBehind && best_place.rank <= kBodyNotShown};
}

}  // namespace kestrova
