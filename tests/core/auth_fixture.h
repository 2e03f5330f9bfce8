// Helpers for the sign-in and account tests: a clock the test moves by
// hand, and cheap (cost 4) bcrypt hashes so sign-in tests do not spend a
// quarter second per attempt. Verification accepts any cost.
#pragma once

#include <crypt.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>

#include "core/clock.h"
#include "support/test_support.h"

namespace kestrova::test {

// Replaces the process clock while alive; starts at `start`.
class ManualClock {
 public:
  explicit ManualClock(TimePoint start) : now_(std::make_shared<TimePoint>(start)) {
    auto p = now_;
    set_clock_for_tests([p] { return *p; });
  }
  ~ManualClock() { set_clock_for_tests(nullptr); }
  void set(TimePoint t) { *now_ = t; }
  void advance(std::chrono::nanoseconds d) { *now_ += d; }
  TimePoint now() const { return *now_; }

 private:
  std::shared_ptr<TimePoint> now_;
};

inline TimePoint at_seconds(int64_t s) { return TimePoint(std::chrono::seconds(s)); }

inline std::string cheap_bcrypt(const std::string& plain) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  const char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  if (!crypt_gensalt_rn("$2b$", 4, salt, sizeof salt, setting, sizeof setting)) return {};
  crypt_data data;
  std::memset(&data, 0, sizeof data);
  const char* out = crypt_rn(plain.c_str(), setting, &data, sizeof data);
  return out ? std::string(out) : std::string();
}

inline void set_password(TestApp& app, const std::string& user_id, const std::string& plain) {
  auto l = app.lock();
  l.db().run("UPDATE users SET hashed_pw = ?1 WHERE id = ?2", {cheap_bcrypt(plain), user_id});
}

inline void set_probe(TestApp& app, HubProbeResult r) {
  app.dispatcher->context().probe_hub = [r](const NetworkConfig&) { return r; };
}

// Makes every queueing fail, as a full disk would.
inline void break_queue(TestApp& app) {
  auto l = app.lock();
  l.db().exec(
      "CREATE TRIGGER no_queue BEFORE INSERT ON pending_changes BEGIN SELECT RAISE(ABORT, 'queue unwritable'); END");
}

}  // namespace kestrova::test
