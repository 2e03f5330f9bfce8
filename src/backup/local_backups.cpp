#include "backup/local_backups.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "backup/snapshot.h"
#include "core/clock.h"
#include "core/env_settings.h"
#include "core/errors.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

void report(const std::string& cause) {
  std::fprintf(stderr, "Database backup failed: %s\n", cause.c_str());
  std::fflush(stderr);
}

// The folder, opened without following a link. A `backups` that is a
// symbolic link is refused, never followed: the pruning deletes what it
// finds inside, and the link may lead to the user's own files. The folder
// is private at every pass, whatever mode it was made or left with.
int open_backup_dir(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      report("Failed to create backup dir: " + ec.message());
      return -1;
    }
  } else if (S_ISLNK(st.st_mode)) {
    report("Failed to create backup dir: " + dir.string() + " is a symbolic link; no copy is made through it");
    return -1;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    report("Failed to create backup dir: " + std::string(std::strerror(errno)));
    return -1;
  }
  ::fchmod(fd, 0700);
  return fd;
}

struct CloseFd {
  int fd;
  ~CloseFd() {
    if (fd >= 0) ::close(fd);
  }
};

// Deletes, inside the open folder, every entry that is not a folder and
// was last written before `cutoff`. Entries are looked at and removed
// relative to the folder itself, so nothing outside it is ever touched.
void prune_in(int dirfd, int64_t cutoff) {
  int fd = ::dup(dirfd);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  ::rewinddir(d);
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) continue;
    if (st.st_mtim.tv_sec < cutoff) ::unlinkat(dirfd, e->d_name, 0);
  }
  ::closedir(d);
}

// A copy is stamped with the time it was made, so the pruning that follows
// never takes the copy just written, however old the live file's own time.
void stamp(const fs::path& file, int64_t now) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = now;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

int64_t clock_seconds() { return unix_seconds().value_or(0); }

}  // namespace

std::chrono::seconds local_backup_period() { return std::chrono::seconds(env_setting(kLocalBackupS)); }

std::string local_backup_name(int64_t unix_seconds) {
  return "kestrova_backup_" + std::to_string(unix_seconds < 0 ? 0 : unix_seconds) + ".db";
}

void prune_local_backups(const fs::path& dir, int64_t cutoff) {
  CloseFd d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (d.fd >= 0) prune_in(d.fd, cutoff);
}

void run_local_backup_pass(SharedDb& db, const fs::path& db_path, const std::function<int64_t()>& now) {
  fs::path dir = db_path.parent_path() / "backups";
  if (db_path.parent_path().empty()) dir = "backups";
  CloseFd folder{open_backup_dir(dir)};
  if (folder.fd < 0) return;

  int64_t t = now();
  fs::path copy = dir / local_backup_name(t);
  try {
    write_snapshot(db, copy);
  } catch (const SnapshotError& e) {
    report(std::string("Failed to copy database: ") + e.what());
    return;
  }
  stamp(copy, t < 0 ? 0 : t);

  prune_in(folder.fd, now() - kLocalBackupRetentionSeconds);
}

LocalBackupLoop::LocalBackupLoop(SharedDbPtr db, fs::path db_path, std::chrono::milliseconds period)
    : db_(std::move(db)),
      db_path_(std::move(db_path)),
      period_(period),
      loop_("Database backup failed", period, [this] {
        run_local_backup_pass(*db_, db_path_, clock_seconds);
        return period_;
      }) {}

}  // namespace kestrova
