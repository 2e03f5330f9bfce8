// A small disk of a test's own: a tmpfs mounted in a mount namespace the
// test process takes for itself (as root, or in a user namespace of its
// own), so that nothing outside sees it and it goes with the process,
// whatever its end. The programs the test starts afterwards see it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

namespace kestrova::test {

struct SmallDisk {
  std::filesystem::path folder;
  std::string failed;  // why it could not be made

  // A tmpfs of `bytes` at `at` (an existing folder).
  SmallDisk(const std::filesystem::path& at, uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Leaves the disk `left` free, in one step, as another program taking
  // the rest would: the disk is made that much larger than what it holds,
  // which the kernel does at once, so no look at its free space comes half
  // way. Answers the free space just before (a failure is the test's).
  uint64_t leave(uint64_t left);
};

// The bytes free to a process on `folder`'s disk, as statvfs tells.
uint64_t free_bytes(const std::filesystem::path& folder);

// The least free space a disk has while it is watched, looked at on a
// thread of its own, some ten thousand times a second.
class FreeWatch {
 public:
  explicit FreeWatch(std::filesystem::path folder);
  ~FreeWatch();
  FreeWatch(const FreeWatch&) = delete;
  FreeWatch& operator=(const FreeWatch&) = delete;
  // Looks once more, and answers the least seen.
  uint64_t least();

 private:
  void look();

  std::filesystem::path folder_;
  std::atomic<uint64_t> least_{UINT64_MAX};
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it reads the rest
};

}  // namespace kestrova::test
