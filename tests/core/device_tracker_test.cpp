#include "core/device_tracker.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(DeviceTracker, ConnectedWithinTheMinuteOrAheadOfTheClock) {
  const int64_t now = 1'700'000'000;
  struct Case {
    int64_t seen_ago;
    bool connected;
  } cases[] = {{0, true}, {59, true}, {60, false}, {3600, false}, {-5, true}, {-now, true}};
  for (const auto& c : cases) {
    DeviceTracker t;
    t.touch("AB12-CD34", now - c.seen_ago);
    EXPECT_EQ(t.connected(now).size(), c.connected ? 1u : 0u) << c.seen_ago;
  }
}

}  // namespace
}  // namespace kestrova
