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
  void touch(const std::string& machine_id, uint64_t second);
  // Machine ids seen less than 60 seconds before `now`.
  std::vector<std::string> connected(uint64_t now);

 private:
  std::mutex m_;
  std::map<std::string, uint64_t> last_seen_;
};

using DeviceTrackerPtr = std::shared_ptr<DeviceTracker>;

}  // namespace kestrova
