#include "core/fd_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace kestrova {

namespace {

constexpr const char* kVfsName = "kestrova-fd";
// "/kestrova-fd/<descriptor>": a name no real file has, so the journal and
// WAL names SQLite derives from it are ours to answer too.
constexpr const char* kPrefix = "/kestrova-fd/";

sqlite3_vfs* base_vfs = nullptr;

struct FdFile {
  sqlite3_file base;
  int fd;
  bool read_only;
  void* map;  // the whole file, mapped at the first fetch of a read-only file
  size_t map_size;
};

bool ours(const char* name) { return name && std::strncmp(name, kPrefix, std::strlen(kPrefix)) == 0; }

FdFile* as_fd(sqlite3_file* f) { return reinterpret_cast<FdFile*>(f); }

int fd_close(sqlite3_file* f) {
  FdFile* p = as_fd(f);
  if (p->map) ::munmap(p->map, p->map_size);
  ::close(p->fd);
  return SQLITE_OK;
}

int fd_read(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  FdFile* p = as_fd(f);
  auto* out = static_cast<char*>(buf);
  size_t got = 0, want = static_cast<size_t>(amount);
  while (got < want) {
    ssize_t n = ::pread(p->fd, out + got, want - got, static_cast<off_t>(offset + static_cast<sqlite3_int64>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SQLITE_IOERR_READ;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == want) return SQLITE_OK;
  // SQLite takes the rest of a page past the end as zeros.
  std::memset(out + got, 0, want - got);
  return SQLITE_IOERR_SHORT_READ;
}

int fd_write(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  FdFile* p = as_fd(f);
  if (p->read_only) return SQLITE_READONLY;
  auto* in = static_cast<const char*>(buf);
  size_t done = 0, want = static_cast<size_t>(amount);
  while (done < want) {
    ssize_t n = ::pwrite(p->fd, in + done, want - done, static_cast<off_t>(offset + static_cast<sqlite3_int64>(done)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == ENOSPC ? SQLITE_FULL : SQLITE_IOERR_WRITE;
    done += static_cast<size_t>(n);
  }
  return SQLITE_OK;
}

int fd_truncate(sqlite3_file* f, sqlite3_int64 size) {
  FdFile* p = as_fd(f);
  if (p->read_only) return SQLITE_READONLY;
  return ::ftruncate(p->fd, static_cast<off_t>(size)) == 0 ? SQLITE_OK : SQLITE_IOERR_TRUNCATE;
}

int fd_sync(sqlite3_file* f, int) { return ::fdatasync(as_fd(f)->fd) == 0 ? SQLITE_OK : SQLITE_IOERR_FSYNC; }

int fd_size(sqlite3_file* f, sqlite3_int64* size) {
  struct stat st;
  if (::fstat(as_fd(f)->fd, &st) != 0) return SQLITE_IOERR_FSTAT;
  *size = st.st_size;
  return SQLITE_OK;
}

// One connection at a time, or readers only: nothing to lock against.
int fd_lock(sqlite3_file*, int) { return SQLITE_OK; }
int fd_check_reserved(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
int fd_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int fd_sector(sqlite3_file*) { return 4096; }
int fd_characteristics(sqlite3_file* f) { return as_fd(f)->read_only ? SQLITE_IOCAP_IMMUTABLE : 0; }

// A read-only file is mapped whole once, so a copy out of it reads its
// pages without a read call or a cache copy each.
int fd_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** pp) {
  FdFile* p = as_fd(f);
  *pp = nullptr;
  if (!p->read_only) return SQLITE_OK;
  if (!p->map) {
    struct stat st;
    if (::fstat(p->fd, &st) != 0 || st.st_size <= 0) return SQLITE_OK;
    void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, p->fd, 0);
    if (m == MAP_FAILED) return SQLITE_OK;  // read through read calls instead
    p->map = m;
    p->map_size = static_cast<size_t>(st.st_size);
  }
  if (offset >= 0 && static_cast<size_t>(offset) + static_cast<size_t>(amount) <= p->map_size)
    *pp = static_cast<char*>(p->map) + offset;
  return SQLITE_OK;
}
int fd_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kMethods = {
    3,         fd_close, fd_read, fd_write, fd_truncate, fd_sync, fd_size,     fd_lock,
    fd_lock,   fd_check_reserved, fd_control, fd_sector, fd_characteristics,
    nullptr,  // xShmMap: no WAL on such a file
    nullptr,   nullptr, nullptr, fd_fetch, fd_unfetch,
};

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if (!ours(name)) return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
  // Only the main database has a descriptor; a journal or WAL would need a
  // name beside it, which such a file never has.
  if (!(flags & SQLITE_OPEN_MAIN_DB)) return SQLITE_CANTOPEN;
  (void)vfs;
  char* end = nullptr;
  long n = std::strtol(name + std::strlen(kPrefix), &end, 10);
  if (end == name + std::strlen(kPrefix) || *end != '\0' || n < 0) return SQLITE_CANTOPEN;
  int fd = ::fcntl(static_cast<int>(n), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return SQLITE_CANTOPEN;
  FdFile* p = as_fd(file);
  std::memset(p, 0, sizeof *p);
  p->fd = fd;
  p->read_only = (flags & SQLITE_OPEN_READONLY) != 0;
  p->base.pMethods = &kMethods;
  if (out_flags) *out_flags = flags;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync) {
  if (ours(name)) return SQLITE_OK;  // a journal it never had
  return base_vfs->xDelete(base_vfs, name, sync);
}

int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  if (ours(name)) {
    *out = 0;  // no journal, no WAL beside it
    return SQLITE_OK;
  }
  return base_vfs->xAccess(base_vfs, name, flags, out);
}

int vfs_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
  if (!ours(name)) return base_vfs->xFullPathname(base_vfs, name, n, out);
  if (static_cast<int>(std::strlen(name)) >= n) return SQLITE_CANTOPEN;
  std::strcpy(out, name);
  return SQLITE_OK;
}

void register_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    base_vfs = sqlite3_vfs_find(nullptr);
    // Everything else (randomness, sleep, the clock) is the system's own;
    // the unix functions copied here do not look at the VFS they are given.
    static sqlite3_vfs vfs = *base_vfs;
    vfs.zName = kVfsName;
    vfs.pNext = nullptr;
    vfs.szOsFile = std::max(static_cast<int>(sizeof(FdFile)), base_vfs->szOsFile);
    vfs.xOpen = vfs_open;
    vfs.xDelete = vfs_delete;
    vfs.xAccess = vfs_access;
    vfs.xFullPathname = vfs_full_pathname;
    sqlite3_vfs_register(&vfs, 0);
  });
}

}  // namespace

std::string fd_database_uri(int fd, const std::string& query) {
  register_vfs();
  std::string uri = std::string("file:") + kPrefix + std::to_string(fd) + "?vfs=" + kVfsName;
  return query.empty() ? uri : uri + "&" + query;
}

bool set_rollback_header(int fd) {
  unsigned char header[20];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return false;
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return false;
  if (header[18] == 1 && header[19] == 1) return true;
  static const unsigned char kRollback[2] = {1, 1};
  return ::pwrite(fd, kRollback, sizeof kRollback, 18) == static_cast<ssize_t>(sizeof kRollback);
}

}  // namespace kestrova
