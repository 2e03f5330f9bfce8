#include "core/clock.h"
#include "core/errors.h"
#include "core/password.h"
#include "core/payloads.h"
#include "core/users.h"
#include "core/write_frame.h"
#include "hub/answers.h"
#include "hub/hub_permission.h"
#include "hub/hub_write.h"
#include "hub/json_body.h"
#include "hub/routes.h"

namespace kestrova {

namespace {

// The role is checked on a read first, so a refused request costs no hash
// (bcrypt is the costliest thing a request can ask of the hub); the write's
// transaction checks it again.
void require_admin_before_hashing(HubRequest& r, const std::string& user) {
  auto reader = r.state.db->read();
  require_hub_role(reader.db(), user, {kAdmin});
}

// Hashed before the lock is taken, so the hub's other writers do not wait
// through bcrypt. The plain text goes nowhere else.
std::string hash_or_fail(const std::string& password) {
  try {
    return hash_password(password);
  } catch (const CmdError& e) {
    throw CmdError(std::string("Failed to hash password: ") + e.what());
  }
}

// Accounts without their password hashes.
HttpResponse hub_admin_get_users(HubRequest& r) {
  auto reader = r.state.db->read();
  return json_answer(list_user_accounts(reader.db()));
}

HttpResponse hub_admin_create_user(HubRequest& r) {
  auto p = read_payload<CreateUserPayload>(r.http);
  require_admin_before_hashing(r, p.user_id);
  std::string hash = hash_or_fail(p.password_clear);
  HubWrite w(r, p.user_id, {kAdmin});
  std::string id = w.clinic().id_or_fresh(p.id, "users");
  create_user_account(w.db(), p.user_id, id, p.username, hash, p.role, unix_seconds().value_or(0));
  w.commit(id);
  return id_answer(id);
}

HttpResponse hub_admin_update_user_role(HubRequest& r) {
  auto p = read_payload<UpdateUserRolePayload>(r.http);
  HubWrite w(r, p.user_id, {kAdmin});
  change_user_role(w.db(), p.user_id, r.id(), p.role, false);
  w.commit();
  return status_answer(200);
}

HttpResponse hub_admin_reset_user_password(HubRequest& r) {
  auto p = read_payload<ResetUserPasswordPayload>(r.http);
  require_admin_before_hashing(r, p.user_id);
  std::string hash = hash_or_fail(p.temporary_password);
  {
    HubWrite w(r, p.user_id, {kAdmin});
    reset_password_of(w.db(), p.user_id, r.id(), hash, false);
    w.commit();
  }
  // The old password's sign-ins on the hub itself end with it.
  if (r.state.sessions) r.state.sessions->end_user_sessions(r.id());
  return status_answer(200);
}

HttpResponse hub_admin_delete_user(HubRequest& r) {
  std::string user = JsonBody::read(r.http, "UserQuery").user_id();
  HubWrite w(r, user, {kAdmin});
  delete_user_account(w.db(), user, r.id(), false);
  w.commit();
  return status_answer(200);
}

}  // namespace

std::vector<HubRoute> user_routes() {
  return {
      {"GET", "/users", hub_admin_get_users},
      {"POST", "/users", hub_admin_create_user},
      {"PATCH", "/users/:id/role", hub_admin_update_user_role},
      {"PATCH", "/users/:id/reset-password", hub_admin_reset_user_password},
      {"DELETE", "/users/:id", hub_admin_delete_user},
  };
}

}  // namespace kestrova
