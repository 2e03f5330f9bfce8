/*
 * Decides from two readings of the users table whose sessions end. account_keys takes each
 * reading, changed_accounts compares them by user id, and end_sessions_of acts on the result. The
 * queue supplies the exception: password_changes_from gathers the users whose own change can
 * explain a new hash, scanning from an id such as first_unsent_change gives.
 */
#include "spoke/pull_guards.h"

#include <nlohmann/json.hpp>

namespace kestrova {

AccountKeys account_keys(Db& db) {
  AccountKeys out;
  Stmt st(db, "SELECT id, hashed_pw, role, IFNULL(password_changed, 0), IFNULL(failed_attempts, 0), "
              "IFNULL(lockout_until, 0) FROM users");
  while (st.step()) out[st.text(0)] = {st.text(1), st.text(2), st.int64(3), st.int64(4), st.int64(5)};
  return out;
}

std::vector<std::string> changed_accounts(const AccountKeys& before, const AccountKeys& after,
                                          const std::set<std::string>& own_changes) {
  std::vector<std::string> out;
  for (const auto& [id, was] : before) {
    auto it = after.find(id);
    bool ends = it == after.end() || it->second.role != was.role;
    if (!ends && it->second.hash != was.hash)
      ends = !(own_changes.count(id) && it->second.password_changed != 0);
    if (ends) out.push_back(id);
  }
  return out;
}

int64_t first_unsent_change(Db& db) {
  // With rows 5 and 6 unsent this gives 5; with rows 1 to 7 all synced it gives 8, and an empty
  // table gives 1.
  Stmt st(db, "SELECT IFNULL((SELECT MIN(id) FROM pending_changes WHERE synced = 0), "
              "(SELECT IFNULL(MAX(id), 0) + 1 FROM pending_changes))");
  st.first_row();
  return st.int64(0);
}

std::set<std::string> password_changes_from(Db& db, int64_t first) {
  std::set<std::string> out;
  Stmt st(db, "SELECT payload FROM pending_changes WHERE id >= ?1 AND method = 'POST' AND "
              "endpoint = '/auth/change_password'");
  st.bind(1, first);
  while (st.step())
    if (auto user = password_change_user(st.text(0))) out.insert(std::move(*user));
  return out;
}

std::optional<std::string> password_change_user(const std::string& payload) {
  // With exceptions off, malformed text parses to a discarded value, which is no object, so it
  // ends as nullopt instead of throwing.
  auto doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_object() && doc.contains("user_id") && doc["user_id"].is_string())
    return doc["user_id"].get<std::string>();
  return std::nullopt;
}

void end_sessions_of(SessionMap& sessions, const std::vector<std::string>& users) {
  for (const auto& id : users) sessions.end_user_sessions(id);
}

}  // namespace kestrova
