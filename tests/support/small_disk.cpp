/*
 * Gives a test a tmpfs of limited size in a mount namespace of the process's own, and measures its
 * free space. The constructor mounts it, leave resizes it by remounting, and a FreeWatch samples
 * it from a second thread. A set-up that fails is told in `failed`, not thrown.
 */
#include "support/small_disk.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace kestrova::test {

namespace {

// A user namespace of the process's own, where it may mount, when it is
// not root.
bool own_user_namespace() {
  // Read before unshare: in the new user namespace both read as the overflow id until the maps
  // below are written.
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  auto put = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
  // Comes before gid_map, which the kernel lets an unprivileged process write only once setgroups
  // is denied.
  put("/proc/self/setgroups", "deny");
  put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
  put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
  return true;
}

}  // namespace

SmallDisk::SmallDisk(const std::filesystem::path& at, uint64_t bytes) : folder(at) {
  if (::unshare(CLONE_NEWNS) != 0 && !own_user_namespace()) {
    failed = std::string("no mount namespace: ") + std::strerror(errno);
    return;
  }
  std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
  // Mounts are made private first, or a shared one could carry the tmpfs back to the parent
  // namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
    failed = std::string("no tmpfs: ") + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  if (failed.empty()) ::umount2(folder.c_str(), MNT_DETACH);
}

uint64_t SmallDisk::leave(uint64_t left) {
  struct statvfs v;
  if (::statvfs(folder.c_str(), &v) != 0) return 0;
  const uint64_t before = uint64_t{v.f_bavail} * v.f_frsize;
  // A write of the program's between the count and the step is met by
  // counting again.
  for (int tries = 0; tries < 100; ++tries) {
    if (::statvfs(folder.c_str(), &v) != 0) break;
    uint64_t held = uint64_t{v.f_blocks - v.f_bfree} * v.f_frsize;
    // With 300 KiB held and `left` 100 KiB the size becomes 400 KiB; tmpfs refuses a size below
    // what it holds.
    std::string options = "size=" + std::to_string(held + left) + ",mode=0700";
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT, options.c_str()) == 0) return before;
    EXPECT_EQ(errno, EINVAL) << std::strerror(errno);  // it held more by then
  }
  ADD_FAILURE() << "the disk could not be filled";
  return before;
}

uint64_t free_bytes(const std::filesystem::path& folder) {
  struct statvfs v;
  return ::statvfs(folder.c_str(), &v) == 0 ? uint64_t{v.f_bavail} * v.f_frsize : 0;
}

FreeWatch::FreeWatch(std::filesystem::path folder) : folder_(std::move(folder)), thread_([this] {
  while (!stop_) {
    look();
    ::usleep(100);
  }
}) {}

FreeWatch::~FreeWatch() {
  stop_ = true;
  thread_.join();
}

uint64_t FreeWatch::least() {
  look();
  return least_;
}

void FreeWatch::look() {
  uint64_t now = free_bytes(folder_), was = least_;
  // A failed exchange reloads `was`: with 300 seen here and 200 stored meanwhile by the other
  // thread, the loop ends and 200 stays.
  while (now < was && !least_.compare_exchange_weak(was, now)) {
  }
}

}  // namespace kestrova::test
