#include "core/leftovers.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "core/fd_io.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotePrefix = ".work-";

bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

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

// An entry a start may remove, opened to see whether it is held: never
// through a link, and never waiting (a FIFO).
int open_entry(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); }

// `fd` (an entry just opened, or -1) held for the work, or -1 (closed)
// when another process holds it.
int held_or_closed(int fd) {
  if (fd >= 0 && !hold_for_work(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool owned_by_us(const struct stat& st) { return st.st_uid == ::geteuid(); }

// A path a note may name: absolute, with no "." or ".." in it.
bool plain_absolute(const fs::path& p) {
  if (!p.is_absolute() || !p.has_filename()) return false;
  for (const auto& part : p)
    if (part == "." || part == "..") return false;
  return true;
}

FileVersion version_of(const struct stat& st) {
  return FileVersion{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

std::string version_text(const std::optional<FileVersion>& v) {
  if (!v) return "";
  return std::to_string(v->dev) + ":" + std::to_string(v->ino) + ":" + std::to_string(v->size) + ":" +
         std::to_string(v->written_s) + ":" + std::to_string(v->written_ns);
}

std::optional<FileVersion> version_from_text(const std::string& text) {
  unsigned long long dev = 0, ino = 0;
  long long size = 0, s = 0, ns = 0;
  char end = 0;
  if (std::sscanf(text.c_str(), "%llu:%llu:%lld:%lld:%lld%c", &dev, &ino, &size, &s, &ns, &end) != 5)
    return std::nullopt;
  return FileVersion{static_cast<dev_t>(dev), static_cast<ino_t>(ino), static_cast<off_t>(size), s, ns};
}

// How a note names a path: absolute, through its folder's real path, so
// that it holds no link, "." or "..".
fs::path noted_path(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p;
  fs::path dir = fs::canonical(abs.parent_path(), ec);
  return ec ? abs.lexically_normal() : dir / abs.filename();
}

// The fields of a note, separated by NUL (no path holds one).
std::vector<std::string> fields_of(const std::string& text) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    size_t end = text.find('\0', at);
    fields.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return fields;
    at = end + 1;
  }
}

void say(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

// A companion an export moved aside to `named` (a stand-in of ours, a
// regular file) when it was cut off. Decided by what is there now: the
// copy under the database's name means the export got that far, and the
// companion goes as the export would have removed it; the database as it
// was means it never did, and the companion goes back under its name. On
// anything else, or when its name is taken meanwhile, it is left where it
// is: nothing of the user's is removed or replaced on a guess.
void settle_moved_aside(const fs::path& named, const std::vector<std::string>& f) {
  fs::path from = f[1], database = f[2];
  auto copy = version_from_text(f[3]);
  std::optional<FileVersion> was = f[4].empty() ? std::nullopt : version_from_text(f[4]);
  bool companion = false;
  for (const char* suffix : {"-wal", "-shm", "-journal"})
    companion = companion || from.string() == database.string() + suffix;
  bool readable = copy && (f[4].empty() || was) && companion && plain_absolute(database) &&
                  database.parent_path() == named.parent_path();
  if (!readable) return;
  auto now = file_version(database);
  if (now && *now == *copy) {
    ::unlink(named.c_str());
    return;
  }
  if (now == was) {
    if (::renameat2(AT_FDCWD, named.c_str(), AT_FDCWD, from.c_str(), RENAME_NOREPLACE) == 0) return;
    if (errno == EINVAL && !file_version(from) && ::rename(named.c_str(), from.c_str()) == 0) return;
  }
  say("A cut-off export left " + from.string() + " under the name " + named.string() +
      "; it is left there, as the files beside it have changed since.");
}

}  // namespace

bool is_work_name(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  size_t n = 0;
  while (n < name.size() && is_alnum(name[n])) ++n;
  bool made = n == 6;  // mkstemp, mkdtemp
  bool stand_in = n == 8 && std::all_of(name.begin(), name.begin() + 8, is_lower_hex);
  if (!made && !stand_in) return false;
  name.remove_prefix(n);
  return name.empty() || name == "-journal" || name == "-wal" || name == "-shm";
}

std::optional<FileVersion> file_version(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return version_of(st);
}

std::optional<FileVersion> file_version(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return version_of(st);
}

bool hold_for_work(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

bool hold_new_name(int fd, const fs::path& name) {
  if (!hold_for_work(fd)) return false;
  if (file_version(name) == file_version(fd)) return true;
  errno = ENOENT;
  return false;
}

int hold_folder_for_work(const fs::path& dir) {
  return held_or_closed(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

int hold_entry_for_work(const fs::path& path) { return held_or_closed(open_entry(path)); }

void remove_if_abandoned(const fs::path& path) {
  // An entry that cannot be opened (a link, one already gone) is held by
  // no one.
  int fd = open_entry(path);
  bool in_use = fd >= 0 && !hold_for_work(fd) && errno == EWOULDBLOCK;
  std::error_code ec;
  if (!in_use) fs::remove_all(path, ec);  // a link is removed as a link
  if (fd >= 0) ::close(fd);
}

void remove_abandoned(const fs::path& dir, std::string_view prefix) {
  for (const auto& name : entries_starting(dir, prefix)) {
    struct stat st;
    if (!is_work_name(name, prefix) || ::lstat((dir / name).c_str(), &st) != 0 || !owned_by_us(st)) continue;
    remove_if_abandoned(dir / name);
  }
}

WorkNote::WorkNote(const fs::path& notes_dir, const fs::path& named) {
  write(notes_dir, noted_path(named).string());
}

WorkNote::WorkNote(const fs::path& notes_dir, const fs::path& named, const MovedAside& aside) {
  std::string text = noted_path(named).string();
  for (const std::string& field : {noted_path(aside.from).string(), noted_path(aside.database).string(),
                                   version_text(aside.copy), version_text(aside.database_was)})
    text += '\0' + field;
  write(notes_dir, text);
}

void WorkNote::write(const fs::path& notes_dir, const std::string& text) {
  std::string tmpl = (notes_dir / (std::string(kNotePrefix) + "XXXXXX")).string();
  fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);  // 0600
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "cannot note the work in " + notes_dir.string());
  note_ = tmpl;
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
    if (!is_work_name(name, kNotePrefix)) continue;
    fs::path note = notes_dir / name;
    int fd = ::open(note.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat note_st;
    if (::fstat(fd, &note_st) != 0 || !S_ISREG(note_st.st_mode) || !hold_for_work(fd)) {
      ::close(fd);  // not a note, or its work is still going on
      continue;
    }
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 65536) text.append(buf, static_cast<size_t>(n));
    auto f = fields_of(text);
    fs::path named = f[0];
    // Only a stand-in of ours is ever noted: a regular file of this user's
    // under a stand-in's name, at a plain absolute path. Whatever else a
    // note names (the live database, a file elsewhere, a folder, a link)
    // is someone else's, and is left alone.
    struct stat st;
    bool ours = n == 0 && plain_absolute(named) && is_work_name(named.filename().string(), kStandInPrefix) &&
                ::lstat(named.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (ours && f.size() == 1 && owned_by_us(st)) ::unlink(named.c_str());
    if (ours && f.size() == 5) settle_moved_aside(named, f);
    ::unlink(note.c_str());
    ::close(fd);
  }
}

}  // namespace kestrova
