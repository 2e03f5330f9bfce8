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
#include <filesystem>
#include <mutex>
#include <string>

#include "core/db.h"
#include "core/shared_db.h"

struct sqlite3_file;

namespace kestrova {

// What a large write leaves free on the data folder's disk, for the desk's
// own writes (a sign-in, a save) and the system's.
inline constexpr uint64_t kDeskRoom = uint64_t{64} << 20;

// How often a large write looks at the disk again while it goes on:
// after this many bytes.
inline constexpr uint64_t kRoomLookBytes = uint64_t{1} << 20;

// How much log the writer keeps once the log is folded in: about what the
// desk's own writes put in it between two automatic folds (1,000 pages).
inline constexpr int64_t kLogKept = int64_t{4} << 20;

// How a room refusal names its figures: "171 MiB free, 235 MiB needed",
// the free space rounded down and the need up, so that freeing the
// difference is always enough. No need known: "171 MiB free".
std::string room_figures(uint64_t free, uint64_t needed);

// A write refused because the disk lacks room for it: SQLITE_FULL, with
// the free space and, when known, the room needed, which callers say.
struct NoRoom : DbError {
  NoRoom(const std::string& what, uint64_t free, uint64_t needed = 0)
      : DbError("no room on the disk for " + what + " (" + room_figures(free, needed) + ")", 13 /* SQLITE_FULL */),
        free(free),
        needed(needed) {}
  uint64_t free;
  uint64_t needed;
};

// What the live file and its log take on the disk now.
struct DeskFiles {
  uint64_t file = 0;
  uint64_t log = 0;
};
DeskFiles desk_files(const std::filesystem::path& live);

// What the log holds after a write of `pages` pages of `page_size` bytes
// into an emptied log: its header and a frame for each page.
uint64_t log_for_pages(uint64_t pages, uint64_t page_size);

// The room of a large act (a pull, an import, a restore), reckoned one way
// for all three from what the disk had free when the act began. The
// room the desk's files hold already counts as held: a log that is folded
// in is written again from its start, and the file's pages are written
// over. So an act is taken whenever the disk holds what it really uses at
// its peak with kDeskRoom to spare, and otherwise refused with the free
// space it began with and the room it needs from there.
class ActRoom {
 public:
  // Looks at the disk of `live`'s folder and at the desk's files now.
  ActRoom(const std::filesystem::path& live, std::string what);

  uint64_t free() const { return free_; }
  const std::string& what() const { return what_; }
  // What the desk's files took when the act began.
  const DeskFiles& held() const { return held_; }

  // What a commit that puts `log` bytes in the log and leaves the file
  // `file` bytes long once folded in takes beyond what the desk holds.
  uint64_t growth(uint64_t log, uint64_t file) const;
  // The room needed from the start by an act that holds at most `peak`
  // bytes beyond the desk's files: `peak` and kDeskRoom.
  uint64_t needed(uint64_t peak) const { return peak + kDeskRoom + looks_; }
  // What the act's own looks at the disk keep free beside the desk's room
  // (a look judges the writes up to the next one): every room it names
  // counts it, so that freeing what it names is enough.
  void keep_for_looks(uint64_t bytes) { looks_ = bytes; }
  uint64_t looks() const { return looks_; }
  // Throws NoRoom when that is more than the free space it began with.
  void check(uint64_t peak) const { check(peak, peak); }
  // The same where only `sure` is known to be held at the peak and
  // `named`, the peak as best reckoned, is the room a refusal names, so
  // that freeing it is enough.
  void check(uint64_t sure, uint64_t named) const;
  // The room needed from the start by an act that must still write
  // `still` bytes (kDeskRoom included) now: what it has taken since it
  // began, as the disk tells, and `still`.
  uint64_t needed_now(uint64_t still) const;
  // The same with the disk seen `free_seen` free.
  uint64_t needed_at(uint64_t free_seen, uint64_t still) const;

 private:
  std::filesystem::path folder_;
  std::string what_;
  uint64_t free_ = 0;
  DeskFiles held_;
  uint64_t looks_ = 0;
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
  // A refusal of an act's write names the act's figures (ActRoom).
  RoomSetAside(SharedDb& shared, Db& db, uint64_t file_bytes, uint64_t log_bytes, uint64_t keep,
               const std::string& what, const ActRoom* act = nullptr);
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
void commit_with_room(SharedDb& shared, Db& db, Txn& txn, uint64_t keep, const std::string& what,
                      const ActRoom* act = nullptr);

// Once a large act ends, taken or refused: its log folded in and cut
// back to nothing, on `db`, `shared`'s writer connection, held by the
// caller. A reader still on the log leaves it as it is; the writer then
// cuts it back to kLogKept when it next starts the log again.
void give_log_back(SharedDb& shared, Db& db);

// At start, on the writer connection: the log folded in and cut back, and
// the file cut back to its pages, where an allocation outlived a program
// that was stopped before its commit.
void cut_back_after_stop(Db& db);

// Folds the log into the file as far as readers let it, on `fold`, a
// connection of the caller's own outside the writer lock (opened on the live
// file when it is not yet), never while room is set aside.
void fold_log(SharedDb& shared, Db& fold);

}  // namespace kestrova
