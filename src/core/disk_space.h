// Room left on a disk for what we write there from outside (an attachment,
// an unpacked update): some must always stay free, so the database, its
// backups and the system keep room to work.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kestrova {

inline constexpr uint64_t kKeepFreeBytes = uint64_t(1) << 30;

// The space free to us on `dir`'s disk (its nearest existing folder's).
// Unbounded when the system cannot tell; a write then still fails cleanly
// on a full disk. A test may set it for every disk with
// KESTROVA_TEST_DISK_FREE (a whole number of bytes).
uint64_t free_disk_space(std::filesystem::path dir);

// What may be written on a disk with `free` bytes free that must keep
// `keep` free: the one rule for every write that leaves room to others.
inline uint64_t room_left(uint64_t free, uint64_t keep) {
  if (free == UINT64_MAX) return free;
  return free > keep ? free - keep : 0;
}

// What may be written to `dir`'s disk: free_disk_space less kKeepFreeBytes.
uint64_t usable_disk_space(std::filesystem::path dir);

}  // namespace kestrova
