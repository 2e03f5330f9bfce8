// The one connection to the live database behind one mutex, shared by the
// commands, the hub handlers, the monitor and the backup loops.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "core/db.h"

namespace kestrova {

class SharedDb {
 public:
  explicit SharedDb(Db db) : db_(std::move(db)) {}

  // Exclusive use of the connection until the Lock is destroyed. Command
  // failures travel as exceptions and leave no transaction open (Txn rolls
  // back), so unwinding through a Lock is an orderly release. Only a holder
  // that dies mid-work (an unexpected exception, see mark_poisoned) marks the
  // lock poisoned; later users are told but still get the connection.
  class Lock {
   public:
    explicit Lock(SharedDb& s) : s_(&s), g_(s.m_) {}
    Db& db() { return s_->db_; }
    Db* operator->() { return &s_->db_; }
    bool poisoned() const { return s_->poisoned_.load(); }
    void mark_poisoned() { s_->poisoned_ = true; }

   private:
    SharedDb* s_;
    std::unique_lock<std::mutex> g_;
  };

  Lock lock() { return Lock(*this); }
  bool poisoned() const { return poisoned_.load(); }

 private:
  std::mutex m_;
  std::atomic<bool> poisoned_{false};
  Db db_;
};

using SharedDbPtr = std::shared_ptr<SharedDb>;

}  // namespace kestrova
