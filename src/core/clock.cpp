#include "core/clock.h"

#include <mutex>

#include "core/errors.h"

namespace kestrova {

namespace {
std::mutex g_mu;
std::function<TimePoint()> g_fn;
}  // namespace

TimePoint clock_now() {
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_fn) return g_fn();
  }
  return std::chrono::system_clock::now();
}

std::optional<int64_t> unix_seconds() {
  auto d = clock_now().time_since_epoch();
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
