// The HTTP server's open connections and the slots they hold under the
// connection cap and an address's share. Its lock guards these lists and
// counts only. A connection's destructor comes back here, so no reference
// to a connection is ever dropped under the lock (one taken under it is
// dropped after), and a connection's counters are read, and the one to
// close chosen (pick_eviction), with the lock released.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/http_eviction.h"

namespace kestrova {

// What the list needs of a connection; every call from any thread.
class TrackedConn {
 public:
  virtual ~TrackedConn() = default;
  // Its counters, but for what only its socket tells; probe() gives them
  // with that too (a system call or two, asked only of the few that need
  // it: pick_eviction names them).
  virtual ConnCounters counters() = 0;
  virtual ConnCounters probe() = 0;
  virtual void close_soon() = 0;
};

class ConnRegistry {
 public:
  void set_limits(size_t cap, size_t address_cap);

  // A slot for a newcomer from `address`: when the cap or the address's
  // share is reached, the connection pick_eviction names gives its slot up
  // and is closed. False when the newcomer must be refused, or the list
  // is closed. From one thread at a time (the acceptor).
  bool take_slot(const std::string& address);
  // Gives back a slot taken for a connection that was never listed.
  void return_slot(const std::string& address);
  // Lists a connection holding the slot taken for it; false (the slot
  // given back) once the list is closed, when the caller must close it.
  bool add(const std::shared_ptr<TrackedConn>& conn, const std::string& address);
  // Lists a newcomer refused a slot while it is answered 503 and drained a
  // moment: it holds no slot and is never chosen to give one up. False
  // when kSlotlessDrains drain already or the list is closed: the caller
  // then closes it at once.
  bool add_refused(const std::shared_ptr<TrackedConn>& conn, const std::string& address);
  // Connections draining after their last answer without a slot (refused
  // newcomers, and answered ones that gave their slot to a newcomer and go
  // on draining rather than be reset) at most; past that, closed at once.
  static constexpr size_t kSlotlessDrains = 64;
  // The connection is closing: its slot is free at once.
  void release(const TrackedConn* conn);
  // From the connection's destructor.
  void remove(const TrackedConn* conn);
  // Closes the list to newcomers and answers every connection in it, for
  // the caller to close.
  std::vector<std::shared_ptr<TrackedConn>> close_all();
  size_t size() const;

 private:
  using Time = std::chrono::steady_clock::time_point;
  struct Entry {
    std::weak_ptr<TrackedConn> conn;
    std::string address;
    bool holds_slot = true;
    bool slotless_drain = false;
  };
  // Under mu_.
  void free_slot(const std::string& address);
  bool suspect(const std::string& address, Time now) const;
  void note_nowhere(const std::string& address, Time now);

  mutable std::mutex mu_;
  bool closed_ = false;
  size_t cap_ = 1, address_cap_ = 1;
  size_t live_ = 0;             // slots held
  size_t slotless_drains_ = 0;  // listed connections draining without a slot
  std::unordered_map<const TrackedConn*, Entry> conns_;
  std::unordered_map<std::string, size_t> per_address_;
  // Addresses one of whose connections was closed for getting nowhere, and when.
  std::unordered_map<std::string, Time> nowhere_at_;
};

}  // namespace kestrova
