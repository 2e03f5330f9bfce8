#include "core/new_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/ids.h"
#include "link/spill_file.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

bool no_unnamed_files(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

int open_unnamed(const fs::path& dir) { return ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }

// Links the unnamed file `fd` as `target`; errno on failure. Through the
// descriptor's entry in /proc, which needs no privilege; without /proc, by
// the descriptor itself, which needs one.
bool link_unnamed(int fd, const fs::path& target) {
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno != ENOENT) return false;
  return ::linkat(fd, "", AT_FDCWD, target.c_str(), AT_EMPTY_PATH) == 0;
}

// The folder's entries survive a power cut once it is flushed; a failure
// leaves the file whole and named, only less sure to keep its name.
void sync_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

fs::path stand_in_name(const fs::path& dir, std::string_view suffix) {
  return dir / (".kestrova-" + uuid_v4().substr(0, 8) + std::string(suffix));
}

NewFile NewFile::scratch(const fs::path& dir) {
  NewFile f;
  f.dir_ = dir;
  f.fd_ = open_scratch_file(dir);
  if (f.fd_ < 0) fail(errno, "cannot make a private file in " + dir.string());
  return f;
}

NewFile NewFile::for_name(const fs::path& dir, const fs::path& notes_dir) {
  NewFile f;
  f.dir_ = dir;
  f.notes_dir_ = notes_dir;
  f.fd_ = open_unnamed(dir);
  if (f.fd_ >= 0) return f;
  if (!no_unnamed_files(errno)) fail(errno, "cannot make a file in " + dir.string());
  // Noted before it exists, so no moment leaves it unaccounted for, and
  // held as soon as it does, so no start removes it while the work lasts.
  // A start that took the name in the moment between took it once: the
  // next name is new to it.
  for (int tries = 1;; ++tries) {
    fs::path named = stand_in_name(dir);
    f.note_ = WorkNote(notes_dir, named);
    f.fd_ = ::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (f.fd_ < 0) fail(errno, "cannot make a file in " + dir.string());
    f.named_ = named;
    if (hold_new_name(f.fd_, named)) return f;
    int err = errno;
    f.close();
    if (tries == 3) fail(err, "cannot hold the file made in " + dir.string());
  }
}

NewFile::~NewFile() { close(); }

NewFile::NewFile(NewFile&& o) noexcept
    : dir_(std::move(o.dir_)),
      notes_dir_(std::move(o.notes_dir_)),
      named_(std::move(o.named_)),
      note_(std::move(o.note_)),
      fd_(o.fd_) {
  o.fd_ = -1;
  o.named_.clear();
}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    close();
    dir_ = std::move(o.dir_);
    notes_dir_ = std::move(o.notes_dir_);
    named_ = std::move(o.named_);
    note_ = std::move(o.note_);
    fd_ = o.fd_;
    o.fd_ = -1;
    o.named_.clear();
  }
  return *this;
}

void NewFile::close() {
  if (!named_.empty()) ::unlink(named_.c_str());  // never given its name; held until gone
  named_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  note_ = WorkNote();
}

FileVersion NewFile::version() const { return file_version(fd_).value_or(FileVersion{}); }

void NewFile::sync() {
  if (::fsync(fd_) != 0) fail(errno, "cannot write the file to disk");
}

void NewFile::name_as(const fs::path& target) {
  if (named_.empty()) {
    if (!link_unnamed(fd_, target)) fail(errno, "cannot name the file " + target.string());
  } else {
    if (::renameat2(AT_FDCWD, named_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
      int err = errno;
      if (err != EINVAL) fail(err, "cannot name the file " + target.string());
      // A file system whose rename cannot refuse an existing name is
      // asked first.
      if (::access(target.c_str(), F_OK) == 0) fail(EEXIST, "cannot name the file " + target.string());
      if (::rename(named_.c_str(), target.c_str()) != 0) fail(errno, "cannot name the file " + target.string());
    }
    named_.clear();
    note_ = WorkNote();
  }
  sync_folder(target.parent_path().empty() ? fs::path(".") : target.parent_path());
}

void NewFile::put_over(const fs::path& target) {
  if (named_.empty()) {
    if (link_unnamed(fd_, target)) {
      sync_folder(target.parent_path().empty() ? fs::path(".") : target.parent_path());
      return;
    }
    if (errno != EEXIST) fail(errno, "cannot name the file " + target.string());
    // A name of its own first, then over the old file in one step. The
    // name is noted, for a kill between the two, and the file held before
    // it has the name, for a start between them.
    if (!hold_for_work(fd_)) fail(errno, "cannot name the file " + target.string());
    fs::path named = stand_in_name(dir_);
    WorkNote note;
    if (!notes_dir_.empty()) note = WorkNote(notes_dir_, named);
    if (!link_unnamed(fd_, named)) fail(errno, "cannot name the file " + target.string());
    if (::rename(named.c_str(), target.c_str()) != 0) {
      int err = errno;
      ::unlink(named.c_str());
      fail(err, "cannot name the file " + target.string());
    }
  } else {
    if (::rename(named_.c_str(), target.c_str()) != 0) fail(errno, "cannot name the file " + target.string());
    named_.clear();
    note_ = WorkNote();
  }
  sync_folder(target.parent_path().empty() ? fs::path(".") : target.parent_path());
}

CompanionsAside::CompanionsAside(const fs::path& dest, const NewFile& copy, const fs::path& notes_dir) {
  fs::path dir = dest.parent_path().empty() ? fs::path(".") : dest.parent_path();
  std::optional<FileVersion> database_was = file_version(dest);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path p = dest.string() + suffix;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENAMETOOLONG) continue;
      int err = errno;
      put_back();
      fail(err, "cannot look at the stale " + p.filename().string() + " beside it");
    }
    // Held while it is aside under a stand-in's name, so no start removes it.
    Aside a{p, stand_in_name(dir, suffix), {}, hold_entry_for_work(p)};
    try {
      a.note = WorkNote(notes_dir, a.to, MovedAside{p, dest, copy.version(), database_was});
    } catch (...) {
      if (a.held >= 0) ::close(a.held);
      put_back();
      throw;
    }
    if (::rename(p.c_str(), a.to.c_str()) != 0) {
      int err = errno;
      if (a.held >= 0) ::close(a.held);
      put_back();
      fail(err, "cannot remove the stale " + p.filename().string() + " beside it");
    }
    aside_.push_back(std::move(a));
  }
}

CompanionsAside::~CompanionsAside() { put_back(); }

void CompanionsAside::put_back() {
  for (auto& a : aside_) {
    ::rename(a.to.c_str(), a.from.c_str());
    if (a.held >= 0) ::close(a.held);
  }
  aside_.clear();
}

void CompanionsAside::remove() {
  for (auto& a : aside_) {
    ::unlink(a.to.c_str());
    if (a.held >= 0) ::close(a.held);
  }
  aside_.clear();
}

}  // namespace kestrova
