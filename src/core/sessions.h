// Signed-in sessions, in memory only: token -> (user id, sign-in time).
#pragma once

#include <atomic>
#include <condition_variable>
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

  // Waits until no clinic change is under way (see ClinicChange), then
  // looks the token up as valid_session does.
  std::optional<Session> session_after_clinic_change(const std::string& token, TimePoint now);

  bool poisoned() const { return poisoned_.load(); }
  void mark_poisoned_for_tests() { poisoned_ = true; }

 private:
  friend class ClinicChange;
  std::unique_lock<std::mutex> lock();
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
  std::map<std::string, Session> map_;
  // Clinic changes under way. A lock of their own, held only to count:
  // it may be taken under the database lock, where m_ never is.
  std::mutex changes_m_;
  std::condition_variable changes_cv_;
  int changes_ = 0;
};

// An import, a restore or a pull replacing the clinic under the sessions,
// from before the live file changes until the sessions of the users it
// takes away are ended: begun under the database lock, before the copy or
// the reload, and over when destroyed, after the caller has ended those
// sessions (or, when the change failed, with none ended). A permission
// check that finds no row for its session's user waits for it to be over
// and then looks at the session again, so a command under way is told its
// session is gone, never that its user cannot be found. `sessions` may be
// null (no sessions to guard).
class ClinicChange {
 public:
  explicit ClinicChange(SessionMap* sessions);
  ~ClinicChange();
  ClinicChange(const ClinicChange&) = delete;
  ClinicChange& operator=(const ClinicChange&) = delete;

 private:
  SessionMap* sessions_;
};

using SessionMapPtr = std::shared_ptr<SessionMap>;

}  // namespace kestrova
