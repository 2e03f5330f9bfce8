#include "support/small_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  auto put = [](const char* file, const std::string& text) { std::ofstream(file) << text; };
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
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
    failed = std::string("no tmpfs: ") + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
  if (failed.empty()) ::umount2(folder.c_str(), MNT_DETACH);
}

uint64_t free_bytes(const std::filesystem::path& folder) {
  struct statvfs v;
  return ::statvfs(folder.c_str(), &v) == 0 ? uint64_t{v.f_bavail} * v.f_frsize : 0;
}

bool fill_disk(const std::filesystem::path& folder, uint64_t leave) {
  uint64_t free = free_bytes(folder);
  if (free <= leave) return true;
  int fd = ::open((folder / "other.bin").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st;
  off_t had = ::fstat(fd, &st) == 0 ? st.st_size : 0;
  bool ok = ::posix_fallocate(fd, had, static_cast<off_t>(free - leave)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace kestrova::test
