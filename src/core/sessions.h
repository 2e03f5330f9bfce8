// Signed-in sessions, in memory only: token -> (user id, sign-in time).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/clock.h"

namespace kestrova {

struct Session {
  std::string user_id;
  TimePoint created_at;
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
  std::optional<std::string> valid_user(const std::string& token, TimePoint now);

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
