#include "core/permission.h"

#include "core/errors.h"

namespace kestrova {

std::string check_permission(AppState& state, const std::string& token,
                             std::initializer_list<std::string_view> roles) {
  // The session lock is released before the database lock is taken.
  auto user_id = state.sessions->valid_user(token, clock_now());
  if (!user_id) throw CmdError("Invalid or expired session");

  std::string role;
  {
    auto lock = state.db->lock();
    try {
      Stmt st(lock.db(), "SELECT role FROM users WHERE id = ?1");
      st.bind(1, *user_id);
      st.first_row();
      role = st.text(0);
    } catch (const DbError& e) {
      throw CmdError(std::string("Permission check failed: User not found or database error: ") + e.what());
    }
  }
  for (auto r : roles)
    if (role == r) return *user_id;
  throw CmdError("Permission denied: User role '" + role + "' is not authorized for this action");
}

}  // namespace kestrova
