#include "core/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "core/fd_io.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotePrefix = ".work-";

// Whether the entry at `path` is held by a running process. An entry that
// cannot be opened (a link, a FIFO, one already gone) holds nothing.
bool held(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool in_use = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return in_use;
}

std::vector<std::string> entries_starting(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix) && name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// Holds the file or folder open as `fd` for the work, for as long as `fd`
// stays open. False when another process holds it.
bool hold_for_work(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

}  // namespace

int hold_folder_for_work(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0 && !hold_for_work(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void remove_if_abandoned(const fs::path& path) {
  if (held(path)) return;
  std::error_code ec;
  fs::remove_all(path, ec);  // a link is removed as a link
}

void remove_abandoned(const fs::path& dir, std::string_view prefix) {
  for (const auto& name : entries_starting(dir, prefix)) remove_if_abandoned(dir / name);
}

WorkNote::WorkNote(const fs::path& notes_dir, const fs::path& named) {
  std::string tmpl = (notes_dir / (std::string(kNotePrefix) + "XXXXXX")).string();
  fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);  // 0600
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot note the work in " + notes_dir.string());
  note_ = tmpl;
  std::error_code ec;
  fs::path absolute = fs::absolute(named, ec);
  std::string text = (ec ? named : absolute).string();
  if (!hold_for_work(fd_) || !write_all(fd_, text.data(), text.size())) {
    int err = errno;
    drop();
    throw std::system_error(err, std::generic_category(), "cannot note the work in " + notes_dir.string());
  }
}

WorkNote::~WorkNote() { drop(); }

WorkNote& WorkNote::operator=(WorkNote&& o) noexcept {
  if (this != &o) {
    drop();
    note_ = std::move(o.note_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void WorkNote::drop() {
  if (fd_ < 0) return;
  ::unlink(note_.c_str());
  ::close(fd_);
  fd_ = -1;
}

void remove_noted_work(const fs::path& notes_dir) {
  for (const auto& name : entries_starting(notes_dir, kNotePrefix)) {
    fs::path note = notes_dir / name;
    int fd = ::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (!hold_for_work(fd)) {  // its work is still going on
      ::close(fd);
      continue;
    }
    std::string named;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) named.append(buf, static_cast<size_t>(n));
    // Only a file is ever noted; a folder of that name now is someone
    // else's, and is left alone.
    if (n == 0 && !named.empty()) ::unlink(named.c_str());
    ::unlink(note.c_str());
    ::close(fd);
  }
}

}  // namespace kestrova
