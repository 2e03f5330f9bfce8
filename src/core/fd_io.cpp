/*
 * Carries out whole transfers over system calls that may stop short, and opens a chosen file so
 * that a SourceFile holds a descriptor only in state Open.
 */
#include "core/fd_io.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>

namespace kestrova {

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool copy_all(int in, int out) {
  // With an explicit offset, sendfile starts at byte 0 and leaves the file position of `in` alone.
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::sendfile(out, in, &offset, 1 << 30);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return n == 0;
  }
}

SourceFile::SourceFile(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = errno;
    // A socket cannot be opened at all; say what it is.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) state_ = State::NotRegular;
    return;
  }
  if (::fstat(fd_, &st_) != 0) {
    error_ = errno;
  } else if (S_ISREG(st_.st_mode)) {
    state_ = State::Open;
    return;
  } else {
    state_ = State::NotRegular;
  }
  ::close(fd_);
  // Keeps the destructor from closing this number again, when it may already belong to another
  // file.
  fd_ = -1;
}

SourceFile::~SourceFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool SourceFile::same_file_as(const std::filesystem::path& path) const {
  struct stat other;
  // Inode numbers are unique only within one device, so both must match.
  return state_ == State::Open && ::stat(path.c_str(), &other) == 0 && other.st_dev == st_.st_dev &&
         other.st_ino == st_.st_ino;
}

}  // namespace kestrova
