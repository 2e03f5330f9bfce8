/*
 * Looks up a user's role in the database and admits the user only when it matches one of the
 * allowed roles.
 */
#include "hub/hub_permission.h"

#include "hub/answers.h"

namespace kestrova {

Status check_hub_permission(Db& db, const std::string& user_id, std::initializer_list<std::string_view> allowed_roles) {
  std::string role;
  // A DbError from any of these steps becomes a failed Status, so a lookup that breaks denies
  // rather than admits.
  try {
    Stmt st(db, "SELECT role FROM users WHERE id = ?1");
    st.bind(1, user_id);
    st.first_row();
    role = st.text(0);  // a NULL role fails here too
  } catch (const DbError& e) {
    return Status::fail(std::string("Permission check failed: User not found or database error: ") + e.what());
  }
  // An empty list admits no one, and "Admin" does not match "admin".
  for (auto allowed : allowed_roles)
    if (role == allowed) return Status::ok();
  return Status::fail("Permission denied: User role '" + role + "' is not authorized for this action");
}

void require_hub_role(Db& db, const std::string& user_id, std::initializer_list<std::string_view> allowed_roles) {
  // Whatever the cause, the spoke learns only the status.
  if (!check_hub_permission(db, user_id, allowed_roles)) throw HubRefusal(403);
}

}  // namespace kestrova
