// Spokes that called the hub lately: machine id -> Unix second of the last
// request with an encrypted body.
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
