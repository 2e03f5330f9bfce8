// The roles check_permission has read, kept until the next write: a role
// read from the database is stored with the database's write generation at
// the time of the read, and served only while that generation still holds,
// so a changed, demoted or deleted user is read again after the write that
// changed it, never served from before it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace kestrova {

class RoleCache {
 public:
  std::optional<std::string> find(const std::string& user_id, uint64_t generation);
  // `generation` must have been read before the role was read.
  void store(const std::string& user_id, std::string role, uint64_t generation);

 private:
  struct Entry {
    std::string role;
    uint64_t generation;
  };
  // Far more than a clinic's accounts; past it the cache starts again.
  static constexpr size_t kMaxEntries = 4096;
  std::mutex m_;
  std::unordered_map<std::string, Entry> map_;
};

}  // namespace kestrova
