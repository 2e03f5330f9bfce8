// A small disk of a test's own: a tmpfs mounted in a mount namespace the
// test process takes for itself, so that nothing outside sees it and it
// goes with the process, whatever its end. Programs the test starts
// afterwards inherit it; it must be made before the test starts any.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrova::test {

struct SmallDisk {
  std::filesystem::path folder;
  std::string failed;  // why it could not be made

  // A tmpfs of `bytes` at `at` (an existing folder).
  SmallDisk(const std::filesystem::path& at, uint64_t bytes);
  ~SmallDisk();
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
};

// The bytes free to a process on `folder`'s disk, as statvfs tells.
uint64_t free_bytes(const std::filesystem::path& folder);

// Takes the disk of `folder` in one call (a file allocated whole), so that
// `leave` bytes stay free; false when it could not.
bool fill_disk(const std::filesystem::path& folder, uint64_t leave);

}  // namespace kestrova::test
