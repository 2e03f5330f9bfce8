#include "core/http_connections.h"

namespace kestrova {

namespace {

// How long an address one of whose connections was closed for getting
// nowhere stays suspect, and how many such addresses are kept at most.
constexpr std::chrono::milliseconds kSuspectFor{1000};
constexpr size_t kSuspectsKept = 4096;

}  // namespace

void ConnRegistry::set_limits(size_t cap, size_t address_cap) {
  std::lock_guard<std::mutex> g(mu_);
  cap_ = cap;
  address_cap_ = address_cap;
}

bool ConnRegistry::take_slot(const std::string& address) {
  // Each turn closes one connection; the second is needed only when a
  // connection chosen ended meanwhile, or the share then the cap are full.
  for (int turn = 0; turn < 3; ++turn) {
    Newcomer who{address};
    // Taken under the lock but dropped only after it (they may be the last
    // references): room for all is reserved first, so nothing in between
    // can throw.
    std::vector<std::shared_ptr<TrackedConn>> held;
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return false;
      auto mine = per_address_.find(address);
      who.own_share = mine != per_address_.end() && mine->second >= address_cap_;
      if (!who.own_share && live_ < cap_) {
        ++live_;
        ++per_address_[address];
        return true;
      }
      who.suspect = suspect(address, std::chrono::steady_clock::now());
      held.reserve(who.own_share ? mine->second : conns_.size());
      for (const auto& [_, e] : conns_)
        if (e.holds_slot && (!who.own_share || e.address == address) && held.size() < held.capacity())
          if (auto c = e.conn.lock()) held.push_back(std::move(c));
    }
    std::vector<ConnCounters> counters;
    counters.reserve(held.size());
    for (const auto& c : held) counters.push_back(c->counters());
    auto now = std::chrono::steady_clock::now();
    // The sockets pick_eviction names are asked, one at a time, then
    // choosing again; after a few, every socket not asked yet at once.
    // Each is asked once, so this ends.
    auto pick = pick_eviction(counters, who, now);
    for (int ask = 0; pick && pick->ask; ++ask) {
      for (size_t i = 0; i < counters.size(); ++i)
        if (!counters[i].asked && (i == pick->index || ask >= 8)) counters[i] = held[i]->probe();
      pick = pick_eviction(counters, who, now);
    }
    if (!pick) return false;
    TrackedConn* victim = held[pick->index].get();
    // One draining after its last answer gives its slot up and goes on
    // draining, as a refused newcomer does, while there is room for that:
    // closed now, while its client still sends, it would be reset, and a
    // client may drop an answer it has not read yet with the reset.
    bool drains_on = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = conns_.find(victim);
      if (it != conns_.end() && it->second.holds_slot) {
        it->second.holds_slot = false;
        free_slot(it->second.address);
        if (pick->nowhere) note_nowhere(it->second.address, now);
        if (counters[pick->index].draining && slotless_drains_ < kSlotlessDrains) {
          it->second.slotless_drain = drains_on = true;
          ++slotless_drains_;
        }
      }
    }
    if (!drains_on) victim->close_soon();
  }
  return false;
}

void ConnRegistry::return_slot(const std::string& address) {
  std::lock_guard<std::mutex> g(mu_);
  free_slot(address);
}

bool ConnRegistry::add(const std::shared_ptr<TrackedConn>& conn, const std::string& address) {
  std::lock_guard<std::mutex> g(mu_);
  if (!closed_) {
    try {
      conns_.emplace(conn.get(), Entry{conn, address});
      return true;
    } catch (const std::bad_alloc&) {
    }
  }
  free_slot(address);
  return false;
}

bool ConnRegistry::add_refused(const std::shared_ptr<TrackedConn>& conn, const std::string& address) {
  std::lock_guard<std::mutex> g(mu_);
  if (closed_ || slotless_drains_ >= kSlotlessDrains) return false;
  try {
    conns_.emplace(conn.get(), Entry{conn, address, false, true});
  } catch (const std::bad_alloc&) {
    return false;
  }
  ++slotless_drains_;
  return true;
}

void ConnRegistry::release(const TrackedConn* conn) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end() || !it->second.holds_slot) return;
  it->second.holds_slot = false;
  free_slot(it->second.address);
}

void ConnRegistry::remove(const TrackedConn* conn) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  if (it->second.holds_slot) free_slot(it->second.address);
  if (it->second.slotless_drain) --slotless_drains_;
  conns_.erase(it);
}

std::vector<std::shared_ptr<TrackedConn>> ConnRegistry::close_all() {
  std::vector<std::weak_ptr<TrackedConn>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    closed_ = true;
    all.reserve(conns_.size());
    for (const auto& [_, e] : conns_) all.push_back(e.conn);
  }
  std::vector<std::shared_ptr<TrackedConn>> open;
  for (const auto& w : all)
    if (auto c = w.lock()) open.push_back(std::move(c));
  return open;
}

size_t ConnRegistry::size() const {
  std::lock_guard<std::mutex> g(mu_);
  return conns_.size();
}

void ConnRegistry::free_slot(const std::string& address) {
  --live_;
  auto it = per_address_.find(address);
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

bool ConnRegistry::suspect(const std::string& address, Time now) const {
  auto it = nowhere_at_.find(address);
  return it != nowhere_at_.end() && now - it->second < kSuspectFor;
}

void ConnRegistry::note_nowhere(const std::string& address, Time now) {
  if (nowhere_at_.size() >= kSuspectsKept)
    std::erase_if(nowhere_at_, [&](const auto& e) { return now - e.second >= kSuspectFor; });
  if (nowhere_at_.size() < kSuspectsKept || nowhere_at_.count(address)) nowhere_at_[address] = now;
}

}  // namespace kestrova
