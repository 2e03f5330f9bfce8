#include "core/shared_db.h"

namespace kestrova {

SharedDb::Reader::Reader(SharedDb& s, Db db) : s_(&s), db_(std::move(db)) { db_.exec("BEGIN DEFERRED"); }

SharedDb::Reader::~Reader() {
  if (!s_) return;
  // A read transaction has nothing to keep: ending it only lets the writer
  // reuse the log space this snapshot pinned.
  try {
    if (db_.in_transaction()) db_.exec("ROLLBACK");
  } catch (const DbError&) {
    return;  // a connection in an unknown state is closed, not pooled
  }
  s_->give_back(std::move(db_));
}

SharedDb::Reader SharedDb::read() {
  Db db;
  {
    std::lock_guard<std::mutex> g(pool_m_);
    if (!idle_.empty()) {
      db = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  if (!db.handle()) db = Db::open_read_only(path_);
  return Reader(*this, std::move(db));
}

void SharedDb::give_back(Db db) {
  std::lock_guard<std::mutex> g(pool_m_);
  if (idle_.size() < kIdleReaders) idle_.push_back(std::move(db));
}

}  // namespace kestrova
