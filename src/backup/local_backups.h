// Dated local copies of the live database in the `backups` folder beside
// it, one per period while the application runs, pruned after 14 days.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "core/loop_thread.h"
#include "core/shared_db.h"

namespace kestrova {

inline constexpr int64_t kLocalBackupRetentionSeconds = 1209600;  // 14 days

// The period from KESTROVA_LOCAL_BACKUP_S (default 12 hours). Throws
// SettingError when it is set to anything but a whole number of seconds
// from 1 to 10 years.
std::chrono::seconds local_backup_period();

// "kestrova_backup_<unix seconds>.db"
std::string local_backup_name(int64_t unix_seconds);

// One pass: makes the folder (0700; a symbolic link is refused with a
// console line and no copy), writes the copy named and stamped with `now`
// (whole Unix seconds), then prunes what is older than 14 days before a
// second reading of the clock. Failures go to stderr as
// "Database backup failed: ..."; a failed copy prunes nothing.
void run_local_backup_pass(SharedDb& db, const std::filesystem::path& db_path,
                           const std::function<int64_t()>& now);

// Deletes every entry of `dir` that is not a folder and whose last-write
// time is strictly before `cutoff` (Unix seconds). Unreadable entries and
// failed deletions are skipped; a `dir` that is a symbolic link is left
// alone, and links inside are removed as links, never followed.
void prune_local_backups(const std::filesystem::path& dir, int64_t cutoff);

// The loop (core/loop_thread.h): sleeps a period, runs a pass, again,
// until destroyed. The first copy is made one period after the start.
class LocalBackupLoop {
 public:
  LocalBackupLoop(SharedDbPtr db, std::filesystem::path db_path, std::chrono::milliseconds period);

 private:
  SharedDbPtr db_;
  std::filesystem::path db_path_;
  std::chrono::milliseconds period_;
  LoopThread loop_;  // last: stopped before what it reads goes
};

}  // namespace kestrova
