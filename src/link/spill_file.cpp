/*
 * Gathers appended bytes in pending_ and writes them to a scratch file a megabyte at a time; a
 * shorter tail stays in memory until a read or a truncation needs it on disk. open() has to
 * succeed before the other calls, and written_ is the offset where the next write lands. A call
 * that fails leaves its reason in error_.
 */
#include "link/spill_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kestrova {

namespace {

// Written to the file a megabyte at a time.
constexpr size_t kWriteSize = size_t{1} << 20;

}  // namespace

SpillFile::~SpillFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool SpillFile::failed(const char* what) {
  error_ = std::string(what) + ": " + std::strerror(errno);
  return false;
}

int open_scratch_file(const std::filesystem::path& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a named one, unlinked at once.
    // Not held: a start that removes the name first takes nothing from it.
    std::string name = (folder / ".kestrova-XXXXXX").string();
    // mkostemp puts the chosen name into `name` itself, so the unlink hits the right file; the
    // open descriptor keeps the data reachable.
    fd = ::mkostemp(name.data(), O_CLOEXEC);  // 0600
    if (fd >= 0) ::unlink(name.c_str());
  }
  return fd;
}

bool SpillFile::open(const std::filesystem::path& folder) {
  fd_ = open_scratch_file(folder);
  if (fd_ < 0) return failed("cannot make a private file");
  pending_.reserve(kWriteSize);
  return true;
}

bool SpillFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    // With 1,000,000 bytes pending, the next 48,576 fill the buffer and flush it; the rest goes
    // round again.
    size_t n = std::min(bytes.size(), kWriteSize - pending_.size());
    pending_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (pending_.size() == kWriteSize && !flush()) return false;
  }
  return true;
}

bool SpillFile::flush() {
  const char* p = pending_.data();
  size_t left = pending_.size();
  while (left > 0) {
    // pwrite may take fewer bytes than asked, so each round goes on from where the last one
    // stopped.
    ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(written_));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return failed("cannot keep the answer");
    p += n;
    left -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  pending_.clear();
  return true;
}

long SpillFile::read_at(uint64_t offset, char* buf, size_t n) {
  if (!pending_.empty() && !flush()) return -1;
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failed("cannot read the kept answer");
      return -1;
    }
    // The end of the file gives a short count, not -1.
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long>(got);
}

bool SpillFile::truncate(uint64_t size) {
  if (!pending_.empty() && !flush()) return false;
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return failed("cannot keep the answer");
  // Later appends go on from the cut; bytes still pending were flushed first so that the cut
  // counts them too.
  written_ = size;
  return true;
}

}  // namespace kestrova
