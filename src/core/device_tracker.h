// Spokes that called the hub lately: machine id -> Unix second of the last
// request with an encrypted body. Bounded, since any holder of a captured
// envelope can send any id: an id over kMaxIdBytes is not recorded, and
// past kMaxDevices entries the longest-unseen one makes room.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kestrova {

class DeviceTracker {
 public:
  static constexpr size_t kMaxIdBytes = 128;   // a real machine id has 9
  static constexpr size_t kMaxDevices = 1000;

  void touch(const std::string& machine_id, int64_t second);
  // Machine ids seen at most 59 seconds before `now`; one seen "later"
  // than `now` (the clock was set back) is connected too, so a clock
  // correction never hides every spoke for the length of the step.
  std::vector<std::string> connected(int64_t now);

 private:
  std::mutex m_;
  std::map<std::string, int64_t> last_seen_;
};

using DeviceTrackerPtr = std::shared_ptr<DeviceTracker>;

}  // namespace kestrova
