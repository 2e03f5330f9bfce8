// Whole writes to a file descriptor (write(2) may take less than it is
// given, and a signal may interrupt it), and the opening of a file a user
// chose: an attachment's source, a database to import.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>

namespace kestrova {

// True when all `n` bytes were written; else errno says why.
bool write_all(int fd, const void* data, size_t n);
// True when the whole of the file `in`, from its start, was written to
// `out` (in the kernel, without a copy through the process); else errno
// says why.
bool copy_all(int in, int out);

// A file from outside, opened for reading. Links are followed, and the open
// never waits (O_NONBLOCK: a FIFO without a writer, or some devices, would
// hold open(2) without end) nor makes a terminal ours. Only a regular file
// is kept open; its type and size are read from the open descriptor, so
// they are those of the file that will be read. Closed on destruction.
class SourceFile {
 public:
  enum class State { Open, NotRegular, Failed };
  explicit SourceFile(const std::filesystem::path& path);
  ~SourceFile();
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;

  State state() const { return state_; }
  int error() const { return error_; }  // errno, when Failed
  int fd() const { return fd_; }
  const struct stat& status() const { return st_; }  // when Open
  // True when `path` names the open file (same device and inode).
  bool same_file_as(const std::filesystem::path& path) const;

 private:
  int fd_ = -1;
  State state_ = State::Failed;
  int error_ = 0;
  struct stat st_ {};
};

}  // namespace kestrova
