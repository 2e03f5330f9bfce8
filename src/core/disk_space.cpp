/*
 * Measures the room on a folder's disk and, for usable_disk_space, takes the reserve off.
 */
#include "core/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace kestrova {

uint64_t free_disk_space(std::filesystem::path dir) {
  if (const char* test = std::getenv("KESTROVA_TEST_DISK_FREE"); test && *test) {
    std::string digits = test;
    // Nineteen digits always fit in 64 bits, so stoull cannot overflow; other values are ignored.
    if (digits.size() <= 19 && digits.find_first_not_of("0123456789") == std::string::npos)
      return std::stoull(digits);
  }
  struct statvfs v;
  while (::statvfs(dir.c_str(), &v) != 0) {
    // A root or an empty path is its own parent, which ends the climb.
    if (errno != ENOENT || dir == dir.parent_path()) return UINT64_MAX;
    dir = dir.parent_path();
  }
  return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

uint64_t usable_disk_space(std::filesystem::path dir) { return room_left(free_disk_space(std::move(dir)), kKeepFreeBytes); }

}  // namespace kestrova
