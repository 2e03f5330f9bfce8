/*
 * Passes its own times to touch and connected to check which ids count as recently seen, at the
 * edge of a minute and ahead of the clock, and which entry gives way once the tracker is full.
 */
#include "core/device_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace kestrova {
namespace {

TEST(DeviceTracker, ConnectedWithinTheMinuteOrAheadOfTheClock) {
  const int64_t now = 1'700'000'000;
  struct Case {
    // Seconds before now. A negative one lies ahead, so -now means a sighting at 3'400'000'000,
    // more than a signed 32-bit number holds.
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

namespace kestrova {
namespace {

TEST(DeviceTracker, LongIdsAreNotRecordedAndTheLongestUnseenMakesRoom) {
  const int64_t now = 1'700'000'000;
  DeviceTracker t;
  t.touch(std::string(DeviceTracker::kMaxIdBytes, 'A'), now);
  t.touch(std::string(DeviceTracker::kMaxIdBytes + 1, 'B'), now);
  EXPECT_EQ(t.connected(now), std::vector<std::string>{std::string(DeviceTracker::kMaxIdBytes, 'A')});

  // Full: an id seen again keeps its place, a new one drops the entry
  // seen longest ago.
  t.touch("REAL-0001", now - 40);
  // Starting at 2 leaves room for the two ids already recorded, so the tracker then holds exactly
  // kMaxDevices.
  for (size_t i = 2; i < DeviceTracker::kMaxDevices; ++i) t.touch("FLOOD-" + std::to_string(i), now - 30);
  t.touch("FLOOD-2", now);
  EXPECT_EQ(t.connected(now).size(), DeviceTracker::kMaxDevices);
  // REAL-0001 is now the oldest entry, seen 40 seconds ago against 30 for the flood.
  t.touch("NEW-0001", now);
  auto seen = t.connected(now);
  EXPECT_EQ(seen.size(), DeviceTracker::kMaxDevices);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "REAL-0001"), 0);
  for (std::string kept : {"NEW-0001", "FLOOD-2", "FLOOD-3"}) EXPECT_EQ(std::count(seen.begin(), seen.end(), kept), 1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), std::string(DeviceTracker::kMaxIdBytes, 'A')), 1);
}

}  // namespace
}  // namespace kestrova
