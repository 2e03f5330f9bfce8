// The one connection to the live database behind one mutex, shared by the
// commands, the hub handlers, the monitor and the backup loops.
#pragma once

#include <memory>
#include <mutex>

#include "core/db.h"

namespace kestrova {

class SharedDb {
 public:
  explicit SharedDb(Db db) : db_(std::move(db)) {}

  // Exclusive use of the connection until the Lock is destroyed. Command
  // failures travel as exceptions and leave no transaction open (Txn rolls
  // back), so unwinding through a Lock is an orderly release: this lock is
  // never left poisoned, and the next holder finds the connection as the
  // last one left it.
  class Lock {
   public:
    explicit Lock(SharedDb& s) : s_(&s), g_(s.m_) {}
    Db& db() { return s_->db_; }
    Db* operator->() { return &s_->db_; }

   private:
    SharedDb* s_;
    std::unique_lock<std::mutex> g_;
  };

  Lock lock() { return Lock(*this); }

 private:
  std::mutex m_;
  Db db_;
};

using SharedDbPtr = std::shared_ptr<SharedDb>;

}  // namespace kestrova
