#include "app/setup.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include <thread>

#include "backup/cloud_restore.h"
#include "core/audit.h"
#include "core/clock.h"
#include "core/db_check.h"
#include "core/env_settings.h"
#include "core/errors.h"
#include "core/leftovers.h"
#include "core/log_room.h"
#include "core/password.h"
#include "core/schema.h"
#include "core/search_keeper.h"
#include "core/temp_dir.h"
#include "shell/credential_store.h"
#include "spoke/installer.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

std::string quote_doubled(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out;
}

bool valid_utf8(const std::string& s) {
  // The path goes into a statement's text only when it is valid UTF-8.
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// Background work that runs until the process ends. Each starts here, in
// this order:
//  - the hub server, only when the stored mode is exactly "hub", with the
//    SharedDb, a copy of auth_token, the data folder, the DeviceTracker and
//    hub_port;
//  - the hub monitor thread, in every mode (it acts only on a spoke);
//  - the local backup loop (every 12 h) and the cloud backup loop (every 6 h).
void start_background_work(AppRuntime& rt) {
  if (rt.config && rt.config->mode == "hub")
    rt.hub = spawn_hub_server({rt.state.db, rt.config->auth_token, rt.data_dir, rt.devices, rt.state.sessions},
                              rt.config->hub_port);
  rt.monitor =
      std::make_shared<HubMonitor>(rt.state.db, rt.events, hub_monitor_period(), print_console_line, rt.state.sessions);
  rt.state.sync_with_hub = [monitor = std::weak_ptr<HubMonitor>(rt.monitor)]() -> Status {
    auto running = monitor.lock();
    return running ? running->sync_now() : Status::fail("The hub monitor has stopped.");
  };
  rt.monitor->start();
  rt.local_backups = std::make_unique<LocalBackupLoop>(rt.state.db, rt.db_path, local_backup_period());
  CloudWork cloud{rt.state.db, rt.data_dir, system_recovery_key_store()};
  rt.cloud_backups = std::make_unique<CloudBackupLoop>(std::move(cloud), cloud_backup_period());
}

// Files up to this size are checked for damage before the ready line (a
// few tens of milliseconds); larger ones after it, with writes held.
constexpr uintmax_t kCheckAtOnceBytes = uintmax_t{32} << 20;

constexpr const char* kCheckingText =
    "The database is being checked for damage after the start. Changes are possible again in a moment.";

void prune_audit_log(Db& db) {
  // A clock before 1970 counts as second 0.
  ignore_failure<DbError>("old rows are pruned again at the next start",
                          [&] { prune_audit_logs(db, unix_seconds().value_or(0)); });
}

// The check of a large file, on a connection of its own, while the
// commands start: writes wait for it. A damaged file ends the program
// before anything is written to it.
void check_after_start(const SharedDbPtr& shared, const fs::path& file, const fs::path& backups) {
  shared->hold_writes(kCheckingText);
  std::thread([shared, file, backups] {
    try {
      Db db;
      try {
        db = Db::open_read_only(file);
      } catch (const DbError& e) {
        throw CmdError(startup_fault_text(open_fault(file, e), file, backups));
      }
      check_database_pages(db, file, backups);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      std::fflush(stderr);
      std::_Exit(101);
    }
    shared->hold_writes(nullptr);
    ignore_failure<std::exception>("nothing may escape a detached thread; pruning waits for the next start", [&] {
      auto lock = shared->lock();
      prune_audit_log(lock.db());
      cut_back_after_stop(lock.db());
    });
  }).detach();
}

bool in_wal_mode(Db& db) {
  try {
    Stmt st(db, "PRAGMA journal_mode");
    return st.step() && st.text(0) == "wal";
  } catch (const DbError&) {
    return false;
  }
}

// Opens the start's transaction and brings the file to our schema with
// its seed rows; true when that wrote anything.
bool prepare_schema(Db& db, const fs::path& data_dir) {
  auto schema_version = [&] {
    Stmt st(db, "PRAGMA schema_version");
    return st.step() ? st.int64(0) : 0;
  };
  db.exec("BEGIN IMMEDIATE");
  int64_t version = schema_version();
  int64_t changes = sqlite3_total_changes64(db.handle());
  create_schema(db);
  run_migrations(db);
  auto now = unix_seconds();
  if (!now) throw CmdError("System time error");
  seed_rows(db, *now, [&] { return initial_admin_password(data_dir); });
  return schema_version() != version || sqlite3_total_changes64(db.handle()) != changes;
}

// What work cut off at any moment (a kill, a power cut) left in the data
// folder: files noted by an export or an attachment copy (an export's
// companions moved aside go back), the private copy of an import's
// candidate, and the names earlier releases kept an import's clean copy, a
// restore's download and decrypted backup and a local copy in the making
// under; and in the temp folder, a spoke's installer download. Work of a
// process still running is held, and stays.
void remove_leftovers(const fs::path& data_dir) {
  remove_noted_work(data_dir);
  remove_abandoned(data_dir, kCandidateCopyPrefix);
  remove_abandoned(data_dir, ".import-");
  for (const char* name : {kDownloadedFile, kRestoreFile}) remove_if_abandoned(data_dir / name);
  remove_abandoned(data_dir / "backups", kStandInPrefix);
  remove_abandoned(temp_dir(), kInstallerFolderPrefix);
}

}  // namespace

std::string initial_admin_password(const fs::path& data_dir) {
  if (const char* env = std::getenv("KESTROVA_ADMIN_PASSWORD"); env && *env) return env;
  std::string pw = generate_password();
  fs::path file = data_dir / "initial-admin-password";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw CmdError("Failed to write " + file.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  std::string line = pw + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  if (!ok) throw CmdError("Failed to write " + file.string());
  std::printf("Initial administrator password written to %s\n", file.c_str());
  std::fflush(stdout);
  return pw;
}

AppRuntime setup_app(const std::optional<fs::path>& resolved) {
  // A period or limit out of its range ends the start before anything is
  // touched.
  check_env_settings();

  AppRuntime rt;
  // The data folder, else the current one; a failure to create it shows
  // up as the open's failure.
  rt.data_dir = resolved ? *resolved : fs::path(".");
  std::error_code ec;
  fs::create_directories(rt.data_dir, ec);
  if (resolved) fs::permissions(rt.data_dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  rt.db_path = rt.data_dir / "kestrova.db";
  remove_leftovers(rt.data_dir);

  // Open the database; a failure here is shown before anything else runs.
  // A file that cannot be written (a read-only file system, no permission)
  // ends the start before anything is read from it.
  fs::path backups = rt.data_dir / "backups";
  auto refuse = [&](const FileFault& fault) { return CmdError(startup_fault_text(fault, rt.db_path, backups)); };
  std::error_code wal_ec;
  bool wal_holds_bytes = fs::file_size(rt.db_path.string() + "-wal", wal_ec) > 0 && !wal_ec;
  Db db;
  try {
    db = Db::open(rt.db_path);
  } catch (const DbError& e) {
    throw refuse(open_fault(rt.db_path, e));
  }
  // Until every check has passed, closing leaves a -wal that holds
  // anything alone: folding it into a file found damaged would change the
  // file and lose the last writes it holds. One that held nothing (or none
  // at all: reading a file in WAL mode makes it) goes as SQLite removes it,
  // which writes nothing to the file.
  db.checkpoint_on_close(!wal_holds_bytes);
  if (auto fault = find_write_fault(db)) throw refuse(*fault);
  // Nothing is written to a file that is not ours, lacks a column we read,
  // is damaged, or is held by another program: start-up ends with the file
  // as it was. A large file that start-up need not write to is checked for
  // damage after the ready line instead; one it must write to (an earlier
  // version's, one in another journal mode), before.
  check_database_shape(db, rt.db_path, backups, required_columns());
  std::error_code size_ec;
  bool large = fs::file_size(rt.db_path, size_ec) > kCheckAtOnceBytes && !size_ec;
  bool checked = false;
  auto check_pages = [&] {
    if (!checked) check_database_pages(db, rt.db_path, backups);
    checked = true;
  };
  if (!large || !in_wal_mode(db)) check_pages();

  // Deleted rows (password hashes among them) are overwritten, not left in
  // free pages of the file or its copies.
  ignore_failure<DbError>("a hardening the database works without", [&] { db.exec("PRAGMA secure_delete = ON"); });

  // Temporary files beside the database.
  std::string dir = rt.data_dir.string();
  if (valid_utf8(dir)) {
    ignore_failure<DbError>("temporary files then go to the system's folder",
                            [&] { db.exec("PRAGMA temp_store_directory = '" + quote_doubled(dir) + "'"); });
  }

  // Schema, migrations, seed rows, in one transaction: a failure
  // anywhere leaves the file as it was.
  try {
    bool wrote = prepare_schema(db, rt.data_dir);
    if (wrote && !checked) {
      db.exec("ROLLBACK");
      check_pages();
      prepare_schema(db, rt.data_dir);
    }
    db.exec("COMMIT");
  } catch (const std::exception& e) {
    // The engine's own code for the failure, before the rollback: a full
    // disk or a lock is said as such, whichever step met it.
    DbError cause = db.error();
    if (auto* failed = dynamic_cast<const DbError*>(&e)) cause = *failed;
    if (db.in_transaction()) {
      ignore_failure<DbError>("the failure that led here is the one reported", [&] { db.exec("ROLLBACK"); });
    }
    check_pages();  // damage explains the failure best
    if (auto fault = access_fault(db, cause)) throw refuse(*fault);
    throw;
  }

  // Write-ahead log (switched on only once the schema work has committed,
  // so a start-up that fails leaves even the file's header alone): readers run beside the writer on their own
  // connections; a full sync at each commit keeps an acknowledged write
  // through a power cut.
  try {
    Stmt mode(db, "PRAGMA journal_mode = WAL");
    std::string got = mode.step() ? mode.text(0) : "";
    if (got != "wal") throw DbError("the file stays in journal mode '" + got + "'");
    db.exec("PRAGMA synchronous = FULL");
    // A log grown by a large write is cut back when it starts again, so
    // the desk keeps no more of it than its own writes need.
    db.exec("PRAGMA journal_size_limit = " + std::to_string(kLogKept));
  } catch (const DbError& e) {
    // The schema work may have written to the file by now.
    if (auto fault = access_fault(db, e)) throw CmdError(startup_fault_cause(*fault, rt.db_path));
    throw CmdError(std::string("Failed to open database: cannot use write-ahead logging: ") + e.what());
  }

  // Prune the audit log, and give back the room an act stopped before
  // its commit kept (on a file still to be checked, once it passed).
  if (checked) {
    prune_audit_log(db);
    cut_back_after_stop(db);
  }

  // Share the connection; read the mode. A large file's check after the
  // start ends the process without closing it, so the -wal stays too.
  db.checkpoint_on_close(true);
  rt.state.db = std::make_shared<SharedDb>(std::move(db), rt.db_path);
  try {
    auto lock = rt.state.db->lock();
    rt.config = load_network_config(lock.db());
  } catch (const CmdError&) {
    rt.config.reset();
  }

  if (!checked) check_after_start(rt.state.db, rt.db_path, backups);
  // The pickers' search index is built from here on, once writes are let
  // in (after that check).
  rt.search_index = std::make_unique<SearchIndexKeeper>(rt.state.db);

  // Device tracker, then the background work. The session table
  // (empty until the page signs someone in) is made first: the hub ends a
  // user's sign-ins here when their password changes through it.
  rt.devices = std::make_shared<DeviceTracker>();
  rt.events = std::make_shared<EventBus>();
  rt.state.sessions = std::make_shared<SessionMap>();
  start_background_work(rt);
  return rt;
}

}  // namespace kestrova
