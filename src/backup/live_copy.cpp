#include "backup/live_copy.h"

#include <sqlite3.h>

#include <thread>

#include "core/errors.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// A file: URI with mode=rw, so a path that names no file fails to open
// instead of leaving an empty database behind.
std::string read_write_uri(const fs::path& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : abs.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return uri + "?mode=rw";
}

bool is_busy(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Db::open's wait for a busy file, put back after the copy.
constexpr int kLiveBusyTimeoutMs = 5000;

}  // namespace

Db open_candidate_database(const fs::path& path) { return Db::open(read_write_uri(path)); }

bool backup_has_table(Db& db, const std::string& table) {
  Stmt st(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
  st.bind_all({table});
  st.first_row();
  return st.int64(0) != 0;
}

std::optional<std::string> verify_backup_tables(Db& source) {
  for (const char* table : kExpectedTables) {
    try {
      if (!backup_has_table(source, table)) return std::string(table);
    } catch (const DbError&) {
      return std::string(table);
    }
  }
  return std::nullopt;
}

void copy_into_live_database(Db& source, Db& live, const CopyPacing& pacing) {
  sqlite3_backup* b = sqlite3_backup_init(live.handle(), "main", source.handle(), "main");
  if (!b) throw CmdError("Backup restoration initialization failed: " + live.errmsg());

  // Busy steps are retried on our own schedule; the connection's own wait
  // would make each retry last seconds.
  sqlite3_busy_timeout(live.handle(), 0);
  int retries = 0;
  std::string failure;
  for (;;) {
    int rc = sqlite3_backup_step(b, pacing.pages_per_step);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) {
      std::this_thread::sleep_for(pacing.pause);
      continue;
    }
    if (is_busy(rc)) {
      if (retries >= pacing.max_busy_retries) {
        failure =
            "Database is locked by another process (e.g., a DB browser). Please close other programs using the "
            "database and try again.";
        break;
      }
      ++retries;
      std::this_thread::sleep_for(pacing.busy_wait);
      continue;
    }
    failure = std::string("Restoration process failed: ") + sqlite3_errstr(rc);
    break;
  }
  // Finishing before the copy is done rolls back what it wrote, so the
  // live database keeps its previous content on every failure.
  int rc = sqlite3_backup_finish(b);
  sqlite3_busy_timeout(live.handle(), kLiveBusyTimeoutMs);
  if (!failure.empty()) throw CmdError(failure);
  if (rc != SQLITE_OK) throw CmdError("Restoration process failed: " + live.errmsg());

  // The copied header carries the source's journal mode; the live file
  // always runs in WAL.
  try {
    Stmt st(live, "PRAGMA journal_mode = WAL");
    st.first_row();
  } catch (const DbError& e) {
    throw CmdError(std::string("Restoration process failed: ") + e.what());
  }
}

}  // namespace kestrova
