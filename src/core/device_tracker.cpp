/*
 * Remembers when each id last called in one map behind one mutex: touch records a call, connected
 * scans for the recent ones.
 */
#include "core/device_tracker.h"

namespace kestrova {

void DeviceTracker::touch(const std::string& machine_id, int64_t second) {
  if (machine_id.size() > kMaxIdBytes) return;
  std::lock_guard<std::mutex> g(m_);
  auto it = last_seen_.find(machine_id);
  if (it != last_seen_.end()) {
    it->second = second;
    return;
  }
  // Reached only by a new id, so refreshing a known one evicts nothing.
  if (last_seen_.size() >= kMaxDevices) {
    auto oldest = last_seen_.begin();
    for (auto e = last_seen_.begin(); e != last_seen_.end(); ++e)
      if (e->second < oldest->second) oldest = e;
    last_seen_.erase(oldest);
  }
  last_seen_.emplace(machine_id, second);
}

std::vector<std::string> DeviceTracker::connected(int64_t now) {
  std::lock_guard<std::mutex> g(m_);
  std::vector<std::string> out;
  // An id seen at 100 is listed at 159 but not at 160.
  for (const auto& [id, second] : last_seen_)
    if (now - second <= 59) out.push_back(id);
  return out;
}

}  // namespace kestrova
