#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/db.h"
#include "link/path_segment.h"

struct sqlite3_blob;

namespace kestrova {

// Appends one change owed to the hub (spoke only), with a random change id
// of its own that the replay sends as X-Change-ID. Throws CmdError
// "Failed to queue pending change: ..." when the row cannot be written.
void queue_pending_change(Db& db, std::string_view endpoint, std::string_view method, std::string_view payload);

// One unsynced queued change, read for sending: its route and id, and its
// payload left in the database to be read in pieces (an attachment's is
// tens of megabytes, and a spoke must not hold it whole, let alone once
// per queued row). The reads see the snapshot of the transaction `db` is
// in: keep it open (a read connection's) while the payload is read.
class QueuedChange {
 public:
  // None when the row is synced or gone. Throws DbError when it cannot be
  // read, or when its payload is not text.
  static std::optional<QueuedChange> read(Db& db, int64_t id);
  ~QueuedChange();
  QueuedChange(QueuedChange&& o) noexcept;
  QueuedChange& operator=(QueuedChange&& o) noexcept;
  QueuedChange(const QueuedChange&) = delete;

  int64_t id = 0;
  std::string endpoint, method;
  std::optional<std::string> change_id;

  // The payload's length in bytes.
  uint64_t size() const { return size_; }
  // The next `n` bytes of the payload (fewer at its end), in order from
  // the first; throws DbError.
  std::string next(size_t n);
  // The whole payload; throws DbError.
  std::string whole();

 private:
  QueuedChange() = default;
  sqlite3_blob* blob_ = nullptr;
  uint64_t size_ = 0, offset_ = 0;
};

}  // namespace kestrova
