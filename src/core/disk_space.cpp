#include "core/disk_space.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace kestrova {

uint64_t usable_disk_space(std::filesystem::path dir) {
  struct statvfs v;
  while (::statvfs(dir.c_str(), &v) != 0) {
    if (errno != ENOENT || dir == dir.parent_path()) return UINT64_MAX;
    dir = dir.parent_path();
  }
  uint64_t avail = static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
  return avail > kKeepFreeBytes ? avail - kKeepFreeBytes : 0;
}

}  // namespace kestrova
