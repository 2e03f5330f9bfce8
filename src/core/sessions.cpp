/*
 * Keeps signed-in sessions in a map that is read and changed under one mutex, and checks a
 * session's age only when its token is looked up. Once an exception has escaped a guarded change,
 * later calls that take that mutex throw. A second mutex and a counter let a lookup wait until the
 * clinic changes under way are over.
 */
#include "core/sessions.h"

#include <exception>

#include "core/errors.h"

namespace kestrova {

namespace {
// Marks the map poisoned when an exception leaves a critical section
// (only an allocation failure can), so later users are told.
struct PoisonGuard {
  std::atomic<bool>& flag;
  // Counts exceptions already in flight, so a call made during unwinding (1 at entry, 1 at exit)
  // does not poison the map; a new throw makes it 2.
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
  // Declared after the lock, so destroyed before it: the flag is set while the mutex is still
  // held.
  PoisonGuard p{poisoned_};
  map_[token] = std::move(s);
}

std::optional<Session> SessionMap::remove(const std::string& token) {
  auto g = lock();
  PoisonGuard p{poisoned_};
  auto it = map_.find(token);
  // Age is not checked here, so an expired session is handed back too.
  if (it == map_.end()) return std::nullopt;
  Session s = std::move(it->second);
  map_.erase(it);
  return s;
}

size_t SessionMap::size() {
  auto g = lock();
  return map_.size();
}

std::optional<Session> SessionMap::valid_session(const std::string& token, TimePoint now) {
  auto g = lock();
  PoisonGuard p{poisoned_};
  auto it = map_.find(token);
  if (it == map_.end()) return std::nullopt;
  auto age = now - it->second.created_at;
  // An age of exactly 28800 seconds still passes.
  if (age < TimePoint::duration::zero() || age > kSessionLifetime) {
    map_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

size_t SessionMap::end_user_sessions(const std::string& user_id, const std::string& keep) {
  auto g = lock();
  PoisonGuard p{poisoned_};
  size_t n = 0;
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->second.user_id == user_id && it->first != keep) {
      it = map_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

size_t SessionMap::end_sessions_outside(const std::set<std::string>& users) {
  auto g = lock();
  PoisonGuard p{poisoned_};
  size_t n = 0;
  for (auto it = map_.begin(); it != map_.end();) {
    // An empty set ends every session.
    if (users.count(it->second.user_id) == 0) {
      it = map_.erase(it);
      ++n;
    } else {
      ++it;
    }
  }
  return n;
}

void SessionMap::clear_must_change(const std::string& token) {
  auto g = lock();
  if (auto it = map_.find(token); it != map_.end()) it->second.must_change_password = false;
}

std::optional<Session> SessionMap::session_after_clinic_change(const std::string& token, TimePoint now) {
  {
    // Released before valid_session takes m_, so the two mutexes are never held together here.
    std::unique_lock<std::mutex> g(changes_m_);
    changes_cv_.wait(g, [this] { return changes_ == 0; });
  }
  return valid_session(token, now);
}

ClinicChange::ClinicChange(SessionMap* sessions) : sessions_(sessions) {
  if (!sessions_) return;
  std::lock_guard<std::mutex> g(sessions_->changes_m_);
  ++sessions_->changes_;
}

ClinicChange::~ClinicChange() {
  if (!sessions_) return;
  std::lock_guard<std::mutex> g(sessions_->changes_m_);
  // Changes may overlap: with two under way, the first to end leaves 1 and wakes nobody.
  if (--sessions_->changes_ == 0) sessions_->changes_cv_.notify_all();
}

}  // namespace kestrova
