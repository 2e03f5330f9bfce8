#include "core/permission.h"

#include <optional>

#include "core/errors.h"

namespace kestrova {

std::string check_permission(AppState& state, Db& db, const std::string& token,
                             std::initializer_list<std::string_view> roles) {
  auto user_id = state.sessions->valid_user(token, clock_now());
  if (!user_id) throw CmdError("Invalid or expired session");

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
                             std::initializer_list<std::string_view> roles) {
  // An expired session is refused before a connection is taken.
  if (!state.sessions->valid_user(token, clock_now())) throw CmdError("Invalid or expired session");
  std::optional<SharedDb::Reader> r;
  try {
    r.emplace(state.db->read());
  } catch (const DbError& e) {
    throw CmdError(std::string("Permission check failed: User not found or database error: ") + e.what());
  }
  return check_permission(state, r->db(), token, roles);
}

}  // namespace kestrova
