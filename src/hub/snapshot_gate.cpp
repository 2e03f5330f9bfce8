/*
 * Counts free turns under a mutex: enter takes one or gives up, and the pointer it returns calls
 * leave when its last copy goes.
 */
#include "hub/snapshot_gate.h"

namespace kestrova {

std::shared_ptr<void> SnapshotGate::enter(std::chrono::milliseconds wait, const std::function<bool()>& keep_waiting) {
  auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock<std::mutex> g(m_);
  while (free_ == 0) {
    if (std::chrono::steady_clock::now() >= until || (keep_waiting && !keep_waiting())) return nullptr;
    cv_.wait_for(g, std::chrono::milliseconds(100));
  }
  --free_;
  // The pointer owns no memory: its deleter only returns the turn, so the gate must outlive it.
  return std::shared_ptr<void>(this, [](SnapshotGate* gate) { gate->leave(); });
}

void SnapshotGate::leave() {
  {
    std::lock_guard<std::mutex> g(m_);
    ++free_;
  }
  cv_.notify_one();
}

SnapshotGate& snapshot_gate() {
  static SnapshotGate gate(2);
  return gate;
}

}  // namespace kestrova
