/*
 * Takes the time from the first source that has one: the function set for tests, the clock file,
 * then the system clock.
 */
#include "core/clock.h"

#include <cstdlib>
#include <fstream>
#include <mutex>

#include "core/errors.h"

namespace kestrova {

namespace {
std::mutex g_mu;
std::function<TimePoint()> g_fn;

std::optional<TimePoint> file_clock() {
  // Looked up once per process, so changing the variable after the first call here has no effect.
  static const char* path = std::getenv("KESTROVA_TEST_CLOCK_FILE");
  if (!path || !*path) return std::nullopt;
  std::ifstream in(path);
  long long second = 0;
  if (!(in >> second)) return std::nullopt;
  return TimePoint(std::chrono::seconds(second));
}

}  // namespace

TimePoint clock_now() {
  {
    std::lock_guard<std::mutex> g(g_mu);
    // Called with g_mu held, so the function must not call clock_now() or set_clock_for_tests()
    // itself.
    if (g_fn) return g_fn();
  }
  if (auto t = file_clock()) return *t;
  return std::chrono::system_clock::now();
}

std::optional<int64_t> unix_seconds() {
  auto d = clock_now().time_since_epoch();
  // Tested before the cast, which truncates toward zero: half a second before 1970 would otherwise
  // pass as second 0.
  if (d.count() < 0) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

int64_t unix_seconds_or_fail() {
  auto s = unix_seconds();
  if (!s) throw CmdError("System time error");
  return *s;
}

void set_clock_for_tests(std::function<TimePoint()> fn) {
  std::lock_guard<std::mutex> g(g_mu);
  g_fn = std::move(fn);
}

}  // namespace kestrova
