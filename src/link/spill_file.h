// Bytes too many to hold in memory (a large answer as it arrives), kept in
// a private file that has no name: made 0600 in a given folder and unlinked
// at once, so nothing of it is left behind however the process ends, and
// its pages are the page cache's, not the process's. Appends are buffered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova {

// A private file (0600) in `folder` that never has a name: Linux's unnamed
// file, or where the file system has none, a named one unlinked at once.
// -1 with errno on failure.
int open_scratch_file(const std::filesystem::path& folder);

class SpillFile {
 public:
  SpillFile() = default;  // not open yet
  ~SpillFile();
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  // False, with error(), when no file can be made in `folder`.
  bool open(const std::filesystem::path& folder);
  bool is_open() const { return fd_ >= 0; }

  // Each false with error() saying why (a full disk, say).
  bool append(std::string_view bytes);
  // Reads up to n bytes from `offset` (what was appended included): the
  // count read, fewer only at the end; -1 on failure.
  long read_at(uint64_t offset, char* buf, size_t n);
  // Drops the bytes from `size` on.
  bool truncate(uint64_t size);

  uint64_t size() const { return written_ + pending_.size(); }
  const std::string& error() const { return error_; }

 private:
  bool flush();
  bool failed(const char* what);

  int fd_ = -1;
  uint64_t written_ = 0;
  std::string pending_;
  std::string error_;
};

}  // namespace kestrova
