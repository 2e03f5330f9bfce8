#include "core/log_room.h"

#include <sqlite3.h>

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

}  // namespace

RoomSetAside::RoomSetAside(SharedDb& shared, Db& db, uint64_t file_bytes, uint64_t log_bytes, uint64_t keep,
                           const std::string& what)
    : fold_(shared.fold_mutex()), file_(main_file(db)) {
  sqlite3_int64 had = 0;
  if (file_->pMethods->xFileSize(file_, &had) != SQLITE_OK) throw DbError("the database file's size cannot be read");
  had_ = had;
  if (static_cast<int64_t>(file_bytes) > had_) {
    // The engine's own size hint allocates the file, in whole chunks: a
    // page each. A disk without room for it fails it; what it allocated
    // of it is cut off again.
    int page = static_cast<int>(one_int(db, "PRAGMA page_size"));
    sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_CHUNK_SIZE, &page);
    sqlite3_int64 bytes = static_cast<sqlite3_int64>(file_bytes);
    if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_SIZE_HINT, &bytes) != SQLITE_OK) {
      file_->pMethods->xTruncate(file_, had_);
      throw NoRoom(what, free_disk_space(folder_of(shared)));
    }
  } else {
    given_back_ = true;  // nothing allocated
  }
  uint64_t free = free_disk_space(folder_of(shared));
  if (room_left(free, keep) < log_bytes || free < keep) {
    if (!given_back_) file_->pMethods->xTruncate(file_, had_);
    given_back_ = true;
    throw NoRoom(what, free);
  }
}

RoomSetAside::~RoomSetAside() {
  // Only what was allocated past the file's end is cut: the pages it held
  // before stay, whatever the log says of them.
  if (!given_back_) file_->pMethods->xTruncate(file_, had_);
}

void commit_with_room(SharedDb& shared, Db& db, Txn& txn, uint64_t keep, const std::string& what) {
  // The pages still in memory go to the log now, so that the free space
  // looked at has them counted (the commit itself adds a page).
  if (int rc = sqlite3_db_cacheflush(db.handle()); rc != SQLITE_OK)
    throw DbError(std::string("Failed to write to the log: ") + sqlite3_errstr(rc), rc);
  uint64_t bytes = static_cast<uint64_t>(one_int(db, "PRAGMA page_count") * one_int(db, "PRAGMA page_size"));
  RoomSetAside room(shared, db, bytes, 0, keep, what);
  txn.commit();
  room.kept();
}

void fold_log(SharedDb& shared, Db& fold) {
  if (!fold.handle()) fold = Db::open(shared.path());
  one_int(fold, "PRAGMA schema_version");  // a read first: the connection finds the log
  std::lock_guard<std::mutex> g(shared.fold_mutex());
  sqlite3_wal_checkpoint_v2(fold.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace kestrova
