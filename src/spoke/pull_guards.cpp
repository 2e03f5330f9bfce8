#include "spoke/pull_guards.h"

namespace kestrova {

bool unsent_changes_left(Db& db) {
  Stmt st(db, "SELECT 1 FROM pending_changes WHERE synced = 0 LIMIT 1");
  return st.step();
}

AccountKeys account_keys(Db& db) {
  AccountKeys out;
  Stmt st(db, "SELECT id, hashed_pw, role FROM users");
  while (st.step()) out[st.text(0)] = {st.text(1), st.text(2)};
  return out;
}

std::vector<std::string> changed_accounts(const AccountKeys& before, const AccountKeys& after) {
  std::vector<std::string> out;
  for (const auto& [id, keys] : before) {
    auto it = after.find(id);
    if (it == after.end() || it->second != keys) out.push_back(id);
  }
  return out;
}

void end_sessions_of(SessionMap& sessions, const std::vector<std::string>& users) {
  for (const auto& id : users) sessions.end_user_sessions(id);
}

}  // namespace kestrova
