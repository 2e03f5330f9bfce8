#include "clinic/attachment_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "clinic/attachment_names.h"
#include "core/errors.h"
#include "core/fd_io.h"
#include "core/ids.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void copy_failed(int err) { throw CmdError(std::string("Failed to copy file: ") + std::strerror(err)); }

// Creates the temporary file; its name starts with a dot and carries a
// random part, so it meets no listed name.
int open_temp(const fs::path& dir, fs::path& out) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw CmdError("Failed to create directory: " + ec.message());
  out = dir / (".incoming-" + uuid_v4() + ".part");
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) copy_failed(errno);
  return fd;
}

// Closes after flushing to disk; on any failure removes the file.
void finish(int fd, const fs::path& path, bool ok, int err) {
  if (ok && ::fsync(fd) != 0) ok = false, err = errno;
  if (::close(fd) != 0 && ok) ok = false, err = errno;
  if (!ok) {
    ::unlink(path.c_str());
    copy_failed(err);
  }
}

}  // namespace

StagedFile::~StagedFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

StagedFile StagedFile::copy_of(const fs::path& source, const fs::path& dir) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) copy_failed(errno);
  fs::path tmp;
  int out;
  try {
    out = open_temp(dir, tmp);
  } catch (...) {
    ::close(in);
    throw;
  }
  char buf[1 << 16];
  bool ok = true;
  int err = 0;
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false, err = errno;
      break;
    }
    if (!write_all(out, buf, static_cast<size_t>(n))) {
      ok = false, err = errno;
      break;
    }
  }
  ::close(in);
  finish(out, tmp, ok, err);
  return StagedFile(tmp);
}

StagedFile StagedFile::of_bytes(std::string_view bytes, const fs::path& dir) {
  fs::path tmp;
  int out = open_temp(dir, tmp);
  bool ok = write_all(out, bytes.data(), bytes.size());
  finish(out, tmp, ok, ok ? 0 : errno);
  return StagedFile(tmp);
}

std::string numbered_name(std::string_view name, int n) {
  std::string s(name);
  // The extension is what follows the last dot, unless that dot starts the
  // name (".profile" has none).
  size_t dot = s.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = s.size();
  return s.substr(0, dot) + " (" + std::to_string(n) + ")" + s.substr(dot);
}

std::string StagedFile::place(std::string_view wanted, const AttachmentList& list) {
  fs::path dir = path_.parent_path();
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? std::string(wanted) : numbered_name(wanted, n);
    if (find_attachment(list, "name", name)) continue;
    // Never over a stored file, even one the list does not name (an entry
    // a pull removed): the rename refuses an existing target.
    fs::path target = dir / name;
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      path_.clear();
      return name;
    }
    if (errno != EEXIST) copy_failed(errno);
  }
}

}  // namespace kestrova
