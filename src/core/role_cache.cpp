/*
 * Keeps roles by user id under one mutex, treating an entry of another generation as a miss.
 */
#include "core/role_cache.h"

namespace kestrova {

std::optional<std::string> RoleCache::find(const std::string& user_id, uint64_t generation) {
  std::lock_guard<std::mutex> g(m_);
  auto it = map_.find(user_id);
  if (it == map_.end() || it->second.generation != generation) return std::nullopt;
  return it->second.role;
}

void RoleCache::store(const std::string& user_id, std::string role, uint64_t generation) {
  std::lock_guard<std::mutex> g(m_);
  // A full map is emptied even when the user already has an entry.
  if (map_.size() >= kMaxEntries) map_.clear();
  map_[user_id] = Entry{std::move(role), generation};
}

}  // namespace kestrova
