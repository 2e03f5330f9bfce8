#include "backup/snapshot.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/fd_vfs.h"
#include "core/new_file.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

std::string os_error(int err) { return std::strerror(err); }

fs::path normalised(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

// Where a name given to work outside the data folder is noted: the data
// folder itself.
fs::path notes_dir(const SharedDb& db) {
  fs::path dir = db.path().parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

void run(sqlite3* h, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(h, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(h);
    sqlite3_free(err);
    throw SnapshotError(msg);
  }
}

// A connection to the copy being made, through its descriptor.
struct Conn {
  sqlite3* h = nullptr;
  explicit Conn(int fd) {
    int rc = sqlite3_open_v2(fd_database_uri(fd).c_str(), &h,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
      std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
      sqlite3_close(h);
      h = nullptr;
      throw SnapshotError(msg);
    }
  }
  ~Conn() { sqlite3_close_v2(h); }
};

// Pages copied between two flushes of the copy: small enough that a
// clinic write's own flush never waits behind a large burst of the copy's
// dirty pages, large enough to keep the copy near the disk's speed.
constexpr int kPagesPerFlush = 1024;

// Copies the whole database in steps under one read transaction on the
// source: the copy is one consistent snapshot (also of committed WAL
// content), and with WAL writers go on meanwhile.
void copy_pages(Db& source, int fd) {
  {
    Conn dest(fd);
    // The copy is made durable by hand before it is named, so it needs
    // neither a journal nor SQLite's flushes.
    run(dest.h, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF");
    Txn snapshot(source);
    {
      Stmt st(source, "SELECT COUNT(*) FROM sqlite_master");
      st.step();
    }
    sqlite3_backup* b = sqlite3_backup_init(dest.h, "main", source.handle(), "main");
    if (!b) throw SnapshotError(sqlite3_errmsg(dest.h));
    int rc;
    while ((rc = sqlite3_backup_step(b, kPagesPerFlush)) == SQLITE_OK) ::fdatasync(fd);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) throw SnapshotError(sqlite3_errstr(rc));
  }
  // The copied header still names the source's journal mode; a copy is a
  // single file in rollback-journal mode.
  if (!set_rollback_header(fd)) throw SnapshotError("cannot write the copy's header: " + os_error(errno));
}

// A -wal, -shm or -journal left at `dest` by an older database of that
// name: SQLite would read it into the new file (an old WAL's pages over the
// copy, a hot journal rolled "back" into it). They are moved aside, the
// copy is put in place, and only then are they removed; when the copy
// cannot be put in place they go back, so a failed export leaves the
// folder as it found it.
void put_in_place(NewFile& copy, const fs::path& dest, const fs::path& notes) {
  std::optional<CompanionsAside> aside;
  try {
    aside.emplace(dest, copy, notes);
  } catch (const std::system_error& e) {
    throw SnapshotError(e.what());
  }
  try {
    copy.put_over(dest);
  } catch (const std::system_error& e) {
    aside->put_back();
    throw SnapshotError(e.code().message());
  }
  aside->remove();
}

}  // namespace

bool is_live_database_file(const SharedDb& db, const fs::path& path) {
  fs::path target = normalised(path);
  fs::path live = normalised(db.path());
  for (const char* suffix : {"", "-journal", "-wal", "-shm"})
    if (target == fs::path(live.string() + suffix)) return true;
  std::error_code ec;
  return fs::equivalent(path, db.path(), ec);
}

namespace {

// Writes the snapshot into `copy`, an empty file being made, and flushes it
// to disk.
void write_pages(SharedDb& db, NewFile& copy) {
  try {
    auto reader = db.read();
    copy_pages(reader.db(), copy.fd());
    copy.sync();
  } catch (const DbError& e) {
    throw SnapshotError(e.what());
  } catch (const std::system_error& e) {
    throw SnapshotError(e.code().message());
  }
}

}  // namespace

void write_snapshot(SharedDb& db, const fs::path& dest) {
  if (is_live_database_file(db, dest)) throw SnapshotError("the chosen file is the live database itself");
  fs::path dir = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
  NewFile copy;
  try {
    copy = NewFile::for_name(dir, notes_dir(db));
  } catch (const std::system_error& e) {
    throw SnapshotError(e.code().message());
  }
  write_pages(db, copy);
  put_in_place(copy, dest, notes_dir(db));
}

}  // namespace kestrova
