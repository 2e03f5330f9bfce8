#include "core/permission.h"

#include <optional>

#include "core/errors.h"

namespace kestrova {

namespace {

CmdError role_failure(const std::string& why) {
  return CmdError("Permission check failed: User not found or database error: " + why);
}

// The user's stored role; none when the database has no such user.
std::optional<std::string> read_role(Db& db, const std::string& user_id) {
  try {
    Stmt st(db, "SELECT role FROM users WHERE id = ?1");
    st.bind(1, user_id);
    if (!st.step()) return std::nullopt;
    return st.text(0);
  } catch (const DbError& e) {
    throw role_failure(e.what());
  }
}

Session valid_session(AppState& state, const std::string& token, PendingChange pending) {
  auto session = state.sessions->valid_session(token, clock_now());
  if (!session) throw CmdError("Invalid or expired session");
  if (session->must_change_password && pending == PendingChange::Refused) throw CmdError(kMustChangePasswordText);
  return std::move(*session);
}

// The session's user is not in the database. An import, a restore or a
// pull that took the user away ends the session once the clinic has
// changed, and the read may have seen the new clinic first: once no such
// change is under way the session tells which it was. Gone, it is answered
// as any ended session; kept, the user was deleted otherwise.
[[noreturn]] void no_such_user(AppState& state, const std::string& token) {
  if (!state.sessions->session_after_clinic_change(token, clock_now())) throw CmdError("Invalid or expired session");
  throw role_failure(kNoRowsText);
}

std::string allowed(const std::string& role, std::string user_id, std::initializer_list<std::string_view> roles) {
  for (auto r : roles)
    if (role == r) return user_id;
  throw CmdError("Permission denied: User role '" + role + "' is not authorized for this action");
}

}  // namespace

std::string check_permission(AppState& state, Db& db, const std::string& token,
                             std::initializer_list<std::string_view> roles, PendingChange pending) {
  Session session = valid_session(state, token, pending);
  std::optional<std::string> role = read_role(db, session.user_id);
  if (!role) no_such_user(state, token);
  return allowed(*role, std::move(session.user_id), roles);
}

std::string check_permission(AppState& state, const std::string& token,
                             std::initializer_list<std::string_view> roles, PendingChange pending) {
  // An expired session is refused before a connection is taken.
  Session session = valid_session(state, token, pending);
  // Every command asks this first, and a read transaction costs a few file
  // locks: a role read since the last write is answered from memory.
  uint64_t generation = state.db->write_generation();
  if (auto role = state.roles->find(session.user_id, generation))
    return allowed(*role, std::move(session.user_id), roles);
  std::optional<std::string> role;
  {
    std::optional<SharedDb::Reader> r;
    try {
      r.emplace(state.db->read());
    } catch (const DbError& e) {
      throw role_failure(e.what());
    }
    role = read_role(r->db(), session.user_id);
  }
  // The reader goes back to the pool before any wait.
  if (!role) no_such_user(state, token);
  state.roles->store(session.user_id, *role, generation);
  return allowed(*role, std::move(session.user_id), roles);
}

}  // namespace kestrova
