#include "core/fd_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/new_file.h"

namespace kestrova {

struct WriteBudget::State {
  sqlite3_vfs vfs;  // its pAppData is this state
  std::string name;
  std::filesystem::path folder;
  uint64_t limit;
  std::mutex m;
  uint64_t held = 0;
  uint64_t most = 0;

  // False, taking nothing, when `bytes` more would pass the limit.
  bool take(uint64_t bytes, bool forced = false) {
    std::lock_guard<std::mutex> g(m);
    if (!forced && (held > limit || bytes > limit - held)) return false;
    held += bytes;
    most = std::max(most, held);
    return true;
  }
  void give(uint64_t bytes) {
    std::lock_guard<std::mutex> g(m);
    held -= std::min(held, bytes);
  }
};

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
  WriteBudget::State* budget;  // none: no cap
  uint64_t charged;            // what it holds of the budget
};

// A file holds whole blocks of the disk.
uint64_t whole_blocks(uint64_t bytes) { return (bytes + 4095) / 4096 * 4096; }

// Whether the file may reach `end` bytes: what it adds is charged first.
bool charge_up_to(FdFile* p, uint64_t end) {
  if (!p->budget) return true;
  uint64_t now = whole_blocks(end);
  if (now <= p->charged) return true;
  if (!p->budget->take(now - p->charged)) return false;
  p->charged = now;
  return true;
}

void charge_down_to(FdFile* p, uint64_t end) {
  if (!p->budget) return;
  uint64_t now = whole_blocks(end);
  if (now >= p->charged) return;
  p->budget->give(p->charged - now);
  p->charged = now;
}

bool ours(const char* name) { return name && std::strncmp(name, kPrefix, std::strlen(kPrefix)) == 0; }

FdFile* as_fd(sqlite3_file* f) { return reinterpret_cast<FdFile*>(f); }

int fd_close(sqlite3_file* f) {
  FdFile* p = as_fd(f);
  if (p->map) ::munmap(p->map, p->map_size);
  ::close(p->fd);
  charge_down_to(p, 0);  // an unnamed file's room goes with its last descriptor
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
  if (!charge_up_to(p, static_cast<uint64_t>(offset) + static_cast<uint64_t>(amount))) return SQLITE_FULL;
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
  if (::ftruncate(p->fd, static_cast<off_t>(size)) != 0) return SQLITE_IOERR_TRUNCATE;
  charge_down_to(p, static_cast<uint64_t>(size));
  return SQLITE_OK;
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

// `fd` as the file SQLite opened, ours from now on.
int open_as(sqlite3_file* file, int fd, int flags, int* out_flags, WriteBudget::State* budget) {
  FdFile* p = as_fd(file);
  std::memset(p, 0, sizeof *p);
  p->fd = fd;
  p->read_only = (flags & SQLITE_OPEN_READONLY) != 0;
  p->base.pMethods = &kMethods;
  if (budget) {
    p->budget = budget;
    struct stat st;
    p->charged = ::fstat(fd, &st) == 0 ? whole_blocks(static_cast<uint64_t>(st.st_size)) : 0;
    budget->take(p->charged, true);  // held already, whatever the cap
  }
  if (out_flags) *out_flags = flags;
  return SQLITE_OK;
}

// A temporary file of a budgeted connection: unnamed, in the budget's
// folder, so that its room is on the disk the budget speaks of.
int open_temporary(WriteBudget::State* budget, sqlite3_file* file, int flags, int* out_flags) {
  int fd = -1;
  try {
    NewFile made = NewFile::scratch(budget->folder);
    fd = ::fcntl(made.fd(), F_DUPFD_CLOEXEC, 0);
  } catch (const std::exception&) {
    return SQLITE_CANTOPEN;
  }
  if (fd < 0) return SQLITE_CANTOPEN;
  return open_as(file, fd, flags & ~SQLITE_OPEN_READONLY, out_flags, budget);
}

int vfs_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* budget = static_cast<WriteBudget::State*>(vfs->pAppData);
  file->pMethods = nullptr;
  if (!name && budget) return open_temporary(budget, file, flags, out_flags);
  if (!ours(name)) return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
  // Only the main database has a descriptor; a journal or WAL would need a
  // name beside it, which such a file never has.
  if (!(flags & SQLITE_OPEN_MAIN_DB)) return SQLITE_CANTOPEN;
  char* end = nullptr;
  long n = std::strtol(name + std::strlen(kPrefix), &end, 10);
  if (end == name + std::strlen(kPrefix) || *end != '\0' || n < 0) return SQLITE_CANTOPEN;
  int fd = ::fcntl(static_cast<int>(n), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return SQLITE_CANTOPEN;
  return open_as(file, fd, flags, out_flags, budget);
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

// Everything else (randomness, sleep, the clock) is the system's own;
// the unix functions copied here do not look at the VFS they are given.
sqlite3_vfs our_vfs(const char* name, void* budget) {
  sqlite3_vfs vfs = *base_vfs;
  vfs.zName = name;
  vfs.pNext = nullptr;
  vfs.pAppData = budget;
  vfs.szOsFile = std::max(static_cast<int>(sizeof(FdFile)), base_vfs->szOsFile);
  vfs.xOpen = vfs_open;
  vfs.xDelete = vfs_delete;
  vfs.xAccess = vfs_access;
  vfs.xFullPathname = vfs_full_pathname;
  return vfs;
}

void register_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    base_vfs = sqlite3_vfs_find(nullptr);
    static sqlite3_vfs vfs = our_vfs(kVfsName, nullptr);
    sqlite3_vfs_register(&vfs, 0);
  });
}

std::string uri_through(const std::string& vfs, int fd, const std::string& query) {
  std::string uri = std::string("file:") + kPrefix + std::to_string(fd) + "?vfs=" + vfs;
  return query.empty() ? uri : uri + "&" + query;
}

}  // namespace

std::string fd_database_uri(int fd, const std::string& query) {
  register_vfs();
  return uri_through(kVfsName, fd, query);
}

// Each budget is a VFS of its own, so that the temporary files its
// connection opens (with no name, through the connection's VFS) find it.
WriteBudget::WriteBudget(uint64_t bytes, std::filesystem::path folder) : state_(std::make_unique<State>()) {
  register_vfs();
  static std::atomic<uint64_t> made{0};
  state_->name = std::string(kVfsName) + "-budget-" + std::to_string(++made);
  state_->folder = std::move(folder);
  state_->limit = bytes;
  state_->vfs = our_vfs(state_->name.c_str(), state_.get());
  sqlite3_vfs_register(&state_->vfs, 0);
}

WriteBudget::~WriteBudget() { sqlite3_vfs_unregister(&state_->vfs); }

std::string WriteBudget::uri(int fd, const std::string& query) const { return uri_through(state_->name, fd, query); }

uint64_t WriteBudget::most() const {
  std::lock_guard<std::mutex> g(state_->m);
  return state_->most;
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
