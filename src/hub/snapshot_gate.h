// Turns for building snapshots. Each pull being built holds a read
// transaction, a table's piece of text and a stream; past a few at once
// they only slow each other down, so the others wait for a turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kestrova {

class SnapshotGate {
 public:
  explicit SnapshotGate(size_t turns) : free_(turns) {}

  // A turn, given back when the answer is dropped; none when `wait` ran out
  // or `keep_waiting` answered false (it is asked every tenth of a second).
  std::shared_ptr<void> enter(std::chrono::milliseconds wait, const std::function<bool()>& keep_waiting);

 private:
  void leave();

  std::mutex m_;
  std::condition_variable cv_;
  size_t free_;
};

// The hub's gate: two snapshots at a time.
SnapshotGate& snapshot_gate();

}  // namespace kestrova
