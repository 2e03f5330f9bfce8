// The one connection to the live database behind one mutex, shared by the
// commands, the hub handlers, the monitor and the backup loops.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "core/db.h"

namespace kestrova {

class SharedDb {
 public:
  // path names the live file, so readers can open their own connections.
  explicit SharedDb(Db db, std::filesystem::path path = {}) : db_(std::move(db)), path_(std::move(path)) {}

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

  // A read-only connection of its own for one read command, route or copy:
  // it never waits behind the writer's lock. Wrap several reads that must
  // agree in one Txn on it.
  class Reader {
   public:
    explicit Reader(Db db) : db_(std::move(db)) {}
    Db& db() { return db_; }
    Db* operator->() { return &db_; }

   private:
    Db db_;
  };

  Reader read() { return Reader(Db::open_read_only(path_)); }

  const std::filesystem::path& path() const { return path_; }

 private:
  std::mutex m_;
  Db db_;
  std::filesystem::path path_;
};

using SharedDbPtr = std::shared_ptr<SharedDb>;

}  // namespace kestrova
