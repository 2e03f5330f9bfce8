#include "core/permission.h"

#include <optional>

#include "core/errors.h"

namespace kestrova {

std::string check_permission(AppState& state, Db& db, const std::string& token,
                             std::initializer_list<std::string_view> roles, PendingChange pending) {
  auto session = state.sessions->valid_session(token, clock_now());
  if (!session) throw CmdError("Invalid or expired session");
  if (session->must_change_password && pending == PendingChange::Refused) throw CmdError(kMustChangePasswordText);
  const std::string* user_id = &session->user_id;

  std::string role;
  try {
    Stmt st(db, "SELECT role FROM users WHERE id = ?1");
    st.bind(1, *user_id);
    st.first_row();
    role = st.text(0);
  } catch (const DbError& e) {
    throw CmdError(std::string("Permission check failed: User not found or database error: ") + e.what());
  }
  for (auto r : roles)
    if (role == r) return *user_id;
  throw CmdError("Permission denied: User role '" + role + "' is not authorized for this action");
}

std::string check_permission(AppState& state, const std::string& token,
                             std::initializer_list<std::string_view> roles, PendingChange pending) {
  // An expired session is refused before a connection is taken.
  if (!state.sessions->valid_session(token, clock_now())) throw CmdError("Invalid or expired session");
  std::optional<SharedDb::Reader> r;
  try {
    r.emplace(state.db->read());
  } catch (const DbError& e) {
    throw CmdError(std::string("Permission check failed: User not found or database error: ") + e.what());
  }
  return check_permission(state, r->db(), token, roles, pending);
}

}  // namespace kestrova
