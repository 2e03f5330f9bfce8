// The live database, shared by the commands, the hub handlers, the monitor
// and the backup loops: one writer connection behind one mutex, and a small
// pool of read-only connections. The file is in WAL mode, so readers never
// wait for the writer nor the writer for them; each reader sees the
// database as the last commit before its first read left it.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "core/db.h"
#include "core/errors.h"

namespace kestrova {

class SharedDb {
 public:
  // path names the live file, so readers can open their own connections.
  explicit SharedDb(Db db, std::filesystem::path path = {}) : db_(std::move(db)), path_(std::move(path)) {}

  // Exclusive use of the writer connection until the Lock is destroyed.
  // Command failures travel as exceptions and leave no transaction open
  // (Txn rolls back), so unwinding through a Lock is an orderly release:
  // this lock is never left poisoned, and the next holder finds the
  // connection as the last one left it.
  class Lock {
   public:
    // Refused with the held text while writes are held (see hold_writes).
    explicit Lock(SharedDb& s) : s_(&s), g_(wait_for(s)) {
      if (const char* held = s.held_.load()) throw CmdError(held);
    }
    // Whatever the holder did is committed or rolled back by now.
    ~Lock() {
      if (g_.owns_lock()) s_->generation_.fetch_add(1, std::memory_order_acq_rel);
    }
    Lock(Lock&&) noexcept = default;
    Db& db() { return s_->db_; }
    Db* operator->() { return &s_->db_; }

   private:
    static std::unique_lock<std::mutex> wait_for(SharedDb& s) {
      s.waiting_.fetch_add(1, std::memory_order_acq_rel);
      std::unique_lock<std::mutex> g(s.m_);
      s.waiting_.fetch_sub(1, std::memory_order_acq_rel);
      return g;
    }
    SharedDb* s_;
    std::unique_lock<std::mutex> g_;
  };

  Lock lock() { return Lock(*this); }

  // While start-up's integrity check of a large file runs after the ready
  // line, lock() is refused with `text` (a static string); nullptr lets
  // writers in again.
  void hold_writes(const char* text) { held_.store(text); }

  // A read-only connection from the pool for one read command, route or
  // copy, inside one read transaction: all its reads see one snapshot, and
  // it never waits behind the writer. The connection goes back to the pool
  // when the Reader is destroyed.
  class Reader {
   public:
    Reader(SharedDb& s, Db db);
    ~Reader();
    Reader(Reader&& o) noexcept : s_(o.s_), db_(std::move(o.db_)) { o.s_ = nullptr; }
    Reader& operator=(Reader&&) = delete;
    Db& db() { return db_; }
    Db* operator->() { return &db_; }

   private:
    SharedDb* s_;
    Db db_;
  };

  // Throws DbError when no read-only connection can be opened.
  Reader read();

  const std::filesystem::path& path() const { return path_; }

  // Counts the releases of the writer. A value read before a read began
  // and still current afterwards means nothing was written meanwhile (this
  // process is the file's only writer).
  uint64_t write_generation() const { return generation_.load(std::memory_order_acquire); }

  // Whether anyone waits for the writer: long background work under the
  // lock (the search index's fill) ends its step for them.
  bool writers_waiting() const { return waiting_.load(std::memory_order_acquire) > 0; }

  // A reader that met a fault in the pickers' search index (one of its
  // tables gone, say) counts it here; the index's keeper looks at the count
  // and checks the index.
  void note_index_fault() { index_faults_.fetch_add(1, std::memory_order_acq_rel); }
  uint64_t index_faults() const { return index_faults_.load(std::memory_order_acquire); }

  // Held by whoever folds the log outside the writer lock, and by a large
  // writer from setting room aside for its commit until the commit
  // (core/log_room.h).
  std::mutex& fold_mutex() { return fold_m_; }

  // Idle read connections kept open; more are opened while many readers
  // run at once and closed again when they finish.
  static constexpr size_t kIdleReaders = 8;

 private:
  void give_back(Db db);

  std::mutex m_;
  std::mutex fold_m_;
  std::atomic<const char*> held_{nullptr};
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> index_faults_{0};
  std::atomic<int> waiting_{0};
  Db db_;
  std::filesystem::path path_;

  std::mutex pool_m_;
  std::vector<Db> idle_;
};

using SharedDbPtr = std::shared_ptr<SharedDb>;

}  // namespace kestrova
