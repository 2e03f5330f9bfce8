#include "backup/snapshot.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db_check.h"
#include "core/errors.h"
#include "core/fd_vfs.h"
#include "core/new_file.h"
#include "core/search_index.h"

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

// What is written to the copy between two flushes of it: small enough
// that a clinic write's own flush never waits behind a large burst of the
// copy's dirty pages, large enough to keep the copy near the disk's speed.
constexpr off_t kBytesPerFlush = off_t{4} << 20;

struct Flusher {
  int fd;
  off_t flushed = 0;
};

// SQLite's progress handler, every few thousand steps of the copy.
int flush_now_and_then(void* arg) {
  auto* f = static_cast<Flusher*>(arg);
  struct stat st;
  if (::fstat(f->fd, &st) == 0 && st.st_size - f->flushed >= kBytesPerFlush) {
    ::fdatasync(f->fd);
    f->flushed = st.st_size;
  }
  return 0;
}

std::vector<std::pair<std::string, std::string>> rows_of(sqlite3* h, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw SnapshotError(sqlite3_errmsg(h));
  std::vector<std::pair<std::string, std::string>> out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    auto text = [&](int c) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
      return std::string(p ? p : "");
    };
    out.emplace_back(text(0), sqlite3_column_count(st) > 1 ? text(1) : "");
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) throw SnapshotError(sqlite3_errmsg(h));
  return out;
}

// Copies the clinic's tables with their indexes, row by row as SQLite's
// VACUUM does, in one read transaction on the live file: the copy is one
// consistent snapshot (also of committed WAL content), and with WAL
// writers go on meanwhile. The pickers' search index stays behind: it is
// derived from the rows and made again wherever the copy is opened.
void copy_tables(const fs::path& live, int fd) {
  {
    Conn dest(fd);
    // The copy is made durable by hand before it is named, so it needs
    // neither a journal nor SQLite's flushes; references are copied as
    // they stand.
    run(dest.h, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA foreign_keys = OFF");
    sqlite3_stmt* attach = nullptr;
    sqlite3_prepare_v2(dest.h, "ATTACH DATABASE ?1 AS live", -1, &attach, nullptr);
    std::string uri = file_uri(live, "mode=ro");
    sqlite3_bind_text(attach, 1, uri.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(attach);
    sqlite3_finalize(attach);
    if (rc != SQLITE_DONE) throw SnapshotError(sqlite3_errmsg(dest.h));
    auto page_size = rows_of(dest.h, "PRAGMA live.page_size");
    if (!page_size.empty()) run(dest.h, ("PRAGMA main.page_size = " + page_size[0].first).c_str());
    Flusher flusher{fd};
    sqlite3_progress_handler(dest.h, 10000, flush_now_and_then, &flusher);
    run(dest.h, "BEGIN");
    auto schema = rows_of(dest.h,
                          "SELECT type || ' ' || name, sql FROM live.sqlite_master WHERE sql IS NOT NULL AND name NOT "
                          "LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY type != 'table', type != 'index', rowid");
    // Tables first, then their indexes, then the rows (the engine moves
    // whole records and index entries without decoding them), then
    // whatever else the schema holds.
    std::vector<std::string> tables, after;
    for (const auto& [kind, sql] : schema) {
      std::string name = kind.substr(kind.find(' ') + 1);
      if (is_search_index_object(name)) continue;
      bool table = kind.starts_with("table ");
      if (table || kind.starts_with("index ")) run(dest.h, sql.c_str());
      else after.push_back(sql);
      if (table) tables.push_back(name);
    }
    for (const auto& t : tables) {
      std::string q = quoted_identifier(t);
      run(dest.h, ("INSERT INTO main." + q + " SELECT * FROM live." + q).c_str());
    }
    if (!rows_of(dest.h, "SELECT name FROM live.sqlite_master WHERE name = 'sqlite_sequence'").empty())
      run(dest.h, "DELETE FROM main.sqlite_sequence; INSERT INTO main.sqlite_sequence SELECT * FROM live.sqlite_sequence");
    auto version = rows_of(dest.h, "PRAGMA live.user_version");
    if (!version.empty() && version[0].first != "0") run(dest.h, ("PRAGMA main.user_version = " + version[0].first).c_str());
    for (const auto& sql : after) run(dest.h, sql.c_str());
    run(dest.h, "COMMIT");
    sqlite3_progress_handler(dest.h, 0, nullptr, nullptr);
    run(dest.h, "DETACH DATABASE live");
  }
  // A copy is a single file in rollback-journal mode.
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
    copy_tables(db.path(), copy.fd());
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
