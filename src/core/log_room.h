// What a large write puts in the log never needs room it has not already
// taken. A commit in WAL mode lands in the -wal file; the pages it adds to
// the database are written into the file only when the log is folded in
// (a checkpoint), maybe long after, by whoever folds. On a disk that
// something else has filled meanwhile, that fold would take the last room
// and leave the desk unable to record a sign-in. So a large writer (a step
// of the pickers' index, a pull's reload) commits through commit_with_room:
// before its commit, what it wrote is in the log, the file's growth is
// allocated on the disk, and the room the desk needs is still free.
#pragma once

#include <cstdint>
#include <string>

#include "core/db.h"
#include "core/shared_db.h"

namespace kestrova {

// What a large writer leaves free on the data folder's disk, for the
// desk's own writes (a sign-in, a save) and the system's.
inline constexpr uint64_t kDeskRoom = uint64_t{64} << 20;

// A write refused because the disk lacks room for it: SQLITE_FULL, with
// the free space seen, which callers say.
struct NoRoom : DbError {
  NoRoom(const std::string& what, uint64_t free)
      : DbError("no room on the disk for " + what + " (" + std::to_string(free >> 20) + " MiB free)", 13 /* SQLITE_FULL */),
        free(free) {}
  uint64_t free;
};

// Commits `txn`, open on `shared`'s writer connection `db`, once its pages
// are in the log, the file's growth when they are folded in is allocated,
// and `keep` bytes stay free on the disk beside both. Otherwise throws
// NoRoom (naming `what`) or the engine's SQLITE_FULL, leaving `txn` to roll
// back; the growth allocated is given back.
void commit_with_room(SharedDb& shared, Db& db, Txn& txn, uint64_t keep, const std::string& what);

// Folds the log into the file as far as readers let it, on `fold`, a
// connection of the caller's own outside the writer lock (opened on the live
// file when it is not yet), never while commit_with_room sets room aside:
// a fold that empties the log cuts the file to the last commit's size.
void fold_log(SharedDb& shared, Db& fold);

}  // namespace kestrova
