#include "core/device_tracker.h"

namespace kestrova {

void DeviceTracker::touch(const std::string& machine_id, int64_t second) {
  std::lock_guard<std::mutex> g(m_);
  last_seen_[machine_id] = second;
}

std::vector<std::string> DeviceTracker::connected(int64_t now) {
  std::lock_guard<std::mutex> g(m_);
  std::vector<std::string> out;
  for (const auto& [id, second] : last_seen_)
    if (now - second <= 59) out.push_back(id);
  return out;
}

}  // namespace kestrova
