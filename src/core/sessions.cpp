#include "core/sessions.h"

#include <exception>

#include "core/errors.h"

namespace kestrova {

namespace {
// Marks the map poisoned when an exception leaves a critical section
// (only an allocation failure can), so later users are told.
struct PoisonGuard {
  std::atomic<bool>& flag;
  int at_start = std::uncaught_exceptions();
  ~PoisonGuard() {
    if (std::uncaught_exceptions() > at_start) flag = true;
  }
};
}  // namespace

std::unique_lock<std::mutex> SessionMap::lock() {
  std::unique_lock<std::mutex> g(m_);
  if (poisoned_) throw CmdError("Failed to lock sessions");
  return g;
}

void SessionMap::insert(const std::string& token, Session s) {
  auto g = lock();
  PoisonGuard p{poisoned_};
  map_[token] = std::move(s);
}

std::optional<Session> SessionMap::remove(const std::string& token) {
  auto g = lock();
  PoisonGuard p{poisoned_};
  auto it = map_.find(token);
  if (it == map_.end()) return std::nullopt;
  Session s = std::move(it->second);
  map_.erase(it);
  return s;
}

size_t SessionMap::size() {
  auto g = lock();
  return map_.size();
}

std::optional<std::string> SessionMap::valid_user(const std::string& token, TimePoint now) {
  auto g = lock();
  PoisonGuard p{poisoned_};
  auto it = map_.find(token);
  if (it == map_.end()) return std::nullopt;
  auto age = now - it->second.created_at;
  if (age < TimePoint::duration::zero() || age > kSessionLifetime) {
    map_.erase(it);
    return std::nullopt;
  }
  return it->second.user_id;
}

}  // namespace kestrova
