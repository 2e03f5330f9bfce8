// What a large write puts in the log never needs room it has not already
// taken. A commit in WAL mode lands in the -wal file; the pages it adds to
// the database are written into the file only when the log is folded in
// (a checkpoint), maybe long after, by whoever folds. On a disk that
// something else has filled meanwhile, that fold would take the last room
// and leave the desk unable to record a sign-in. So a large write (a step
// of the pickers' index, a pull's reload, a clinic copied in by an import
// or a restore) sets its room aside before it commits: the file's growth
// is allocated on the disk, and the room the desk needs is still free.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "core/db.h"
#include "core/shared_db.h"

struct sqlite3_file;

namespace kestrova {

// What a large write leaves free on the data folder's disk, for the desk's
// own writes (a sign-in, a save) and the system's.
inline constexpr uint64_t kDeskRoom = uint64_t{64} << 20;

// A write refused because the disk lacks room for it: SQLITE_FULL, with
// the free space seen, which callers say.
struct NoRoom : DbError {
  NoRoom(const std::string& what, uint64_t free)
      : DbError("no room on the disk for " + what + " (" + std::to_string(free >> 20) + " MiB free)", 13 /* SQLITE_FULL */),
        free(free) {}
  uint64_t free;
};

// Room set aside on `shared`'s disk for a write on its writer connection
// `db`, held from before the write commits until it has: the file
// allocated up to `file_bytes` (what it holds once the log is folded in),
// and `log_bytes` (what the log must still grow by) with `keep` to spare
// still free. Otherwise the constructor throws NoRoom, naming `what`. The
// allocation is given back unless kept() once the write has committed.
// While it lives, no fold outside the writer lock runs (fold_log): a fold
// that empties the log cuts the file back to the last commit's size.
class RoomSetAside {
 public:
  RoomSetAside(SharedDb& shared, Db& db, uint64_t file_bytes, uint64_t log_bytes, uint64_t keep,
               const std::string& what);
  ~RoomSetAside();
  RoomSetAside(const RoomSetAside&) = delete;
  RoomSetAside& operator=(const RoomSetAside&) = delete;
  void kept() { given_back_ = true; }

 private:
  std::lock_guard<std::mutex> fold_;
  sqlite3_file* file_ = nullptr;
  int64_t had_ = 0;  // the file's size before
  bool given_back_ = false;
};

// Commits `txn`, open on `shared`'s writer connection `db`, once its pages
// are in the log and its room is set aside (RoomSetAside, nothing more for
// the log). Otherwise throws NoRoom or the engine's SQLITE_FULL, leaving
// `txn` to roll back.
void commit_with_room(SharedDb& shared, Db& db, Txn& txn, uint64_t keep, const std::string& what);

// Folds the log into the file as far as readers let it, on `fold`, a
// connection of the caller's own outside the writer lock (opened on the live
// file when it is not yet), never while room is set aside.
void fold_log(SharedDb& shared, Db& fold);

}  // namespace kestrova
