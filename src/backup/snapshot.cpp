#include "backup/snapshot.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/errors.h"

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

void fsync_path(const fs::path& p, int flags) {
  int fd = ::open(p.c_str(), flags | O_CLOEXEC);
  if (fd < 0) throw SnapshotError(os_error(errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw SnapshotError(os_error(err));
}

// Removes the temporary file and whatever SQLite left beside it.
struct TempFile {
  fs::path path;
  bool keep = false;
  ~TempFile() {
    if (keep) return;
    std::error_code ec;
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) fs::remove(path.string() + suffix, ec);
  }
};

void run(sqlite3* h, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(h, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(h);
    sqlite3_free(err);
    throw SnapshotError(msg);
  }
}

struct Conn {
  sqlite3* h = nullptr;
  explicit Conn(const fs::path& p) {
    int rc = sqlite3_open_v2(p.c_str(), &h, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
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
void copy_pages(Db& source, const fs::path& tmp) {
  Conn dest(tmp);
  // The temporary file is made durable by hand before it is renamed, so
  // the copy itself needs neither a journal nor SQLite's flushes.
  run(dest.h, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF");
  int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw SnapshotError(os_error(errno));
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } close_fd{fd};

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

// A -wal, -shm or -journal left at `dest` by an older database of that
// name: SQLite would read it into the new file (an old WAL's pages over the
// copy, a hot journal rolled "back" into it), so it goes when the copy is
// put in place. A name too long to have a companion has none.
void remove_stale_companions(const fs::path& dest) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path p = dest.string() + suffix;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT && errno != ENAMETOOLONG)
      throw SnapshotError("cannot remove the stale " + p.filename().string() + " beside it: " + os_error(errno));
  }
}

// The copied header still names the source's journal mode; a copy is a
// single file in rollback-journal mode.
void set_rollback_mode(const fs::path& tmp) {
  Conn dest(tmp);
  run(dest.h, "PRAGMA journal_mode = DELETE");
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

void write_snapshot(SharedDb& db, const fs::path& dest) {
  if (is_live_database_file(db, dest)) throw SnapshotError("the chosen file is the live database itself");

  fs::path dir = dest.parent_path();
  if (dir.empty()) dir = ".";
  // A short name of its own (with SQLite's "-journal" well within the
  // folder's limit), whatever the length of the chosen one.
  std::string tmpl = (dir / ".kestrova-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());  // 0600
  if (fd < 0) throw SnapshotError(os_error(errno));
  ::close(fd);
  TempFile tmp{tmpl};

  try {
    auto reader = db.read();
    copy_pages(reader.db(), tmp.path);
  } catch (const DbError& e) {
    throw SnapshotError(e.what());
  }
  set_rollback_mode(tmp.path);
  fsync_path(tmp.path, O_RDONLY);

  remove_stale_companions(dest);
  if (::rename(tmp.path.c_str(), dest.c_str()) != 0) throw SnapshotError(os_error(errno));
  tmp.keep = true;
  // The rename itself survives a power cut only once the folder is flushed.
  ignore_failure<SnapshotError>("the copy is whole and named; only the name's survival of a power cut is less sure",
                                [&] { fsync_path(dir, O_RDONLY | O_DIRECTORY); });
}

}  // namespace kestrova
