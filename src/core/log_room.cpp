#include "core/log_room.h"

#include <sqlite3.h>

#include <mutex>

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

// Allocates the file up to `bytes` on the disk (the engine's own size hint,
// which allocates only whole chunks: a page each). False when the disk has
// no room for it; what was allocated of it is then cut off again.
bool allocate(Db& db, sqlite3_file* file, sqlite3_int64 had, sqlite3_int64 bytes, int page) {
  sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_CHUNK_SIZE, &page);
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_SIZE_HINT, &bytes) == SQLITE_OK) return true;
  file->pMethods->xTruncate(file, had);
  return false;
}

}  // namespace

void commit_with_room(SharedDb& shared, Db& db, Txn& txn, uint64_t keep, const std::string& what) {
  // Held until the commit: a fold that empties the log meanwhile would cut
  // the file back to the last commit's size, growth allocated included.
  std::lock_guard<std::mutex> g(shared.fold_mutex());
  // The pages still in memory go to the log now, so that the free space
  // read below has them counted (the commit itself adds one page).
  if (int rc = sqlite3_db_cacheflush(db.handle()); rc != SQLITE_OK)
    throw DbError(std::string("Failed to write to the log: ") + sqlite3_errstr(rc), rc);
  int64_t page = one_int(db, "PRAGMA page_size");
  int64_t bytes = one_int(db, "PRAGMA page_count") * page;
  sqlite3_file* file = main_file(db);
  sqlite3_int64 had = 0;
  if (file->pMethods->xFileSize(file, &had) != SQLITE_OK) throw DbError("the database file's size cannot be read");
  bool grown = bytes > had;
  if (grown && !allocate(db, file, had, bytes, static_cast<int>(page)))
    throw NoRoom(what, free_disk_space(folder_of(shared)));
  uint64_t free = free_disk_space(folder_of(shared));
  if (free < keep) {
    if (grown) file->pMethods->xTruncate(file, had);
    throw NoRoom(what, free);
  }
  txn.commit();
}

void fold_log(SharedDb& shared, Db& fold) {
  if (!fold.handle()) fold = Db::open(shared.path());
  one_int(fold, "PRAGMA schema_version");  // a read first: the connection finds the log
  std::lock_guard<std::mutex> g(shared.fold_mutex());
  sqlite3_wal_checkpoint_v2(fold.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

}  // namespace kestrova
