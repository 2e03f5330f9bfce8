// Signed-in sessions, in memory only: token -> (user id, sign-in time).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/clock.h"

namespace kestrova {

struct Session {
  std::string user_id;
  TimePoint created_at;
  // Signed in with a temporary password: until it is changed the session
  // may only change it or sign out.
  bool must_change_password = false;
};

// A session is valid while at most this old, never extended.
constexpr std::chrono::seconds kSessionLifetime{28800};

class SessionMap {
 public:
  void insert(const std::string& token, Session s);
  std::optional<Session> remove(const std::string& token);
  size_t size();

  // Looks the token up; an expired entry (or one from the future) is removed
  // and answered as none. Throws CmdError("Failed to lock sessions") when a
  // holder of the lock died mid-operation.
  std::optional<Session> valid_session(const std::string& token, TimePoint now);

  // Ends every session of `user_id` but the one of `keep` (a password that
  // changed must not leave an old sign-in working); answers how many.
  size_t end_user_sessions(const std::string& user_id, const std::string& keep = {});
  // Ends every session whose user is not among `users` (the accounts of a
  // clinic that replaced the live one); answers how many.
  size_t end_sessions_outside(const std::set<std::string>& users);
  // The password of the session `token` has been changed.
  void clear_must_change(const std::string& token);

  bool poisoned() const { return poisoned_.load(); }
  void mark_poisoned_for_tests() { poisoned_ = true; }

 private:
  std::unique_lock<std::mutex> lock();
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
  std::map<std::string, Session> map_;
};

using SessionMapPtr = std::shared_ptr<SessionMap>;

}  // namespace kestrova
