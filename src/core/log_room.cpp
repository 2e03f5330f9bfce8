#include "core/log_room.h"

#include <sqlite3.h>

#include <algorithm>

#include "core/disk_space.h"

namespace kestrova {

namespace {

std::filesystem::path folder_of(const SharedDb& shared) {
  const auto& file = shared.path();
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

sqlite3_file* main_file(Db& db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
      !file->pMethods)
    throw DbError("the database file cannot be reached");
  return file;
}

uint64_t beyond(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

uint64_t size_of(const std::filesystem::path& file) {
  std::error_code ec;
  uint64_t bytes = std::filesystem::file_size(file, ec);
  return ec ? 0 : bytes;
}

// SQLite's WAL: a 32-byte header, then a 24-byte header before each page.
constexpr uint64_t kLogHeader = 32;
constexpr uint64_t kFrameHeader = 24;

}  // namespace

std::string room_figures(uint64_t free, uint64_t needed) {
  constexpr uint64_t mib = uint64_t{1} << 20;
  std::string text = std::to_string(free / mib) + " MiB free";
  if (needed > 0) text += ", " + std::to_string((needed + mib - 1) / mib) + " MiB needed";
  return text;
}

DeskFiles desk_files(const std::filesystem::path& live) {
  if (live.empty()) return {};
  return {size_of(live), size_of(live.string() + "-wal")};
}

uint64_t log_for_pages(uint64_t pages, uint64_t page_size) { return kLogHeader + pages * (page_size + kFrameHeader); }

ActRoom::ActRoom(const std::filesystem::path& live, std::string what)
    : folder_(live.has_parent_path() ? live.parent_path() : std::filesystem::path(".")),
      what_(std::move(what)),
      free_(free_disk_space(folder_)),
      held_(desk_files(live)) {}

uint64_t ActRoom::growth(uint64_t log, uint64_t file) const { return beyond(log, held_.log) + beyond(file, held_.file); }

void ActRoom::check(uint64_t sure, uint64_t named) const {
  if (free_ != UINT64_MAX && free_ < needed(sure)) throw NoRoom(what_, free_, needed(std::max(sure, named)));
}

uint64_t ActRoom::needed_now(uint64_t still) const { return needed_at(free_disk_space(folder_), still); }

uint64_t ActRoom::needed_at(uint64_t free_seen, uint64_t still) const {
  if (free_ == UINT64_MAX || free_seen == UINT64_MAX) return still + looks_;
  return beyond(free_, free_seen) + still + looks_;
}

RoomSetAside::RoomSetAside(SharedDb& shared, Db& db, uint64_t file_bytes, uint64_t log_bytes, uint64_t keep,
                           const std::string& what, const ActRoom* act)
    : fold_(shared.fold_mutex()), file_(main_file(db)) {
  sqlite3_int64 had = 0;
  if (file_->pMethods->xFileSize(file_, &had) != SQLITE_OK) throw DbError("the database file's size cannot be read");
  had_ = had;
  // What the write still needs of the disk, as an act's refusal names it.
  auto refuse = [&](uint64_t free, uint64_t still) {
    if (act) return NoRoom(what, act->free(), act->needed_now(still));
    return NoRoom(what, free);
  };
  uint64_t growth = beyond(file_bytes, static_cast<uint64_t>(had_));
  // The disk is looked at before the growth is allocated: an allocation
  // the disk cannot spare would take the desk's room, if only until it
  // is cut back.
  if (uint64_t free = free_disk_space(folder_of(shared)); room_left(free, keep) < growth + log_bytes || free < keep) {
    given_back_ = true;  // nothing allocated
    throw refuse(free, growth + log_bytes + keep);
  }
  if (growth > 0) {
    // The engine's own size hint allocates the file, in whole chunks: a
    // page each. A disk that something else filled meanwhile fails it;
    // what it allocated of it is cut off again.
    int page = static_cast<int>(one_int(db, "PRAGMA page_size"));
    sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_CHUNK_SIZE, &page);
    sqlite3_int64 bytes = static_cast<sqlite3_int64>(file_bytes);
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_SIZE_HINT, &bytes) != SQLITE_OK) {
      file_->pMethods->xTruncate(file_, had_);
      given_back_ = true;
      throw refuse(free_disk_space(folder_of(shared)), growth + log_bytes + keep);
    }
  } else {
    given_back_ = true;  // nothing allocated
  }
  // Something else may have taken the disk between the look and the
  // allocation: the log's room and the desk's must still be free.
  uint64_t free = free_disk_space(folder_of(shared));
  if (room_left(free, keep) < log_bytes || free < keep) {
    if (!given_back_) file_->pMethods->xTruncate(file_, had_);
    given_back_ = true;
    // The growth given back is still to be written.
    throw refuse(free, growth + log_bytes + keep);
  }
}

RoomSetAside::~RoomSetAside() {
  // Only what was allocated past the file's end is cut: the pages it held
  // before stay, whatever the log says of them.
  if (!given_back_) file_->pMethods->xTruncate(file_, had_);
}

void commit_with_room(SharedDb& shared, Db& db, Txn& txn, uint64_t keep, const std::string& what,
                      const ActRoom* act) {
  // The pages still in memory go to the log now, so that the free space
  // looked at has them counted (the commit itself adds a page). The disk
  // is looked at first: the flush writes at most what the cache holds.
  // The file the commit leaves (the flush does not change it).
  const uint64_t bytes = static_cast<uint64_t>(one_int(db, "PRAGMA page_count") * one_int(db, "PRAGMA page_size"));
  int cached = 0, highest = 0;
  sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_USED, &cached, &highest, 0);
  if (uint64_t free = free_disk_space(folder_of(shared));
      free != UINT64_MAX && room_left(free, keep) < static_cast<uint64_t>(cached)) {
    if (!act) throw NoRoom(what, free);
    uint64_t still = static_cast<uint64_t>(cached) + beyond(bytes, desk_files(shared.path()).file) + keep;
    throw NoRoom(what, act->free(), act->needed_now(still));
  }
  if (int rc = sqlite3_db_cacheflush(db.handle()); rc != SQLITE_OK)
    throw DbError(std::string("Failed to write to the log: ") + sqlite3_errstr(rc), rc);
  RoomSetAside room(shared, db, bytes, 0, keep, what, act);
  txn.commit();
  room.kept();
}

void fold_log(SharedDb& shared, Db& fold) {
  if (!fold.handle()) fold = Db::open(shared.path());
  one_int(fold, "PRAGMA schema_version");  // a read first: the connection finds the log
  std::lock_guard<std::mutex> g(shared.fold_mutex());
  sqlite3_wal_checkpoint_v2(fold.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

void give_log_back(SharedDb& shared, Db& db) {
  // A fold that empties the log cuts the file back to its last commit, so
  // none runs while room is set aside (it never is here: that is under
  // the writer lock, which the caller holds).
  std::lock_guard<std::mutex> g(shared.fold_mutex());
  // Holding the writer, it never waits for a reader (a copy's long read,
  // say): a log a reader still uses is cut back to kLogKept when the
  // writer next starts it again.
  sqlite3_busy_timeout(db.handle(), 0);
  sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  sqlite3_busy_timeout(db.handle(), kBusyWaitMs);
}

void cut_back_after_stop(Db& db) {
  if (sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
    return;  // frames left in the log may still need the file's pages
  // Past the last page the file holds nothing any reader can see: the
  // growth a stopped act allocated for a commit that never came.
  sqlite3_file* file = main_file(db);
  sqlite3_int64 size = 0;
  int64_t pages = one_int(db, "PRAGMA page_count") * one_int(db, "PRAGMA page_size");
  if (file->pMethods->xFileSize(file, &size) == SQLITE_OK && size > pages) file->pMethods->xTruncate(file, pages);
}

}  // namespace kestrova
