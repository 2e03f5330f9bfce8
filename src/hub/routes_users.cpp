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
    throw std::runtime_error(std::string("Failed to hash password: ") + e.what());
  }
}

}  // namespace

// Accounts without their password hashes.
HttpResponse hub_admin_get_users(HubRequest& r) {
  auto reader = r.state.db->read();
  return json_answer(list_user_accounts(reader.db()));
}

HttpResponse hub_admin_create_user(HubRequest& r) {
  JsonBody b = JsonBody::read(r.http, "CreateUserPayload");
  OptText given = b.opt_text("id");
  std::string username = b.text("username"), password = b.text("password_clear"), role = b.text("role"),
              user = b.user_id();
  require_admin_before_hashing(r, user);
  std::string hash = hash_or_fail(password);
  HubWrite w(r, user, {kAdmin});
  std::string id = w.clinic().id_or_fresh(given, "users");
  create_user_account(w.db(), user, id, username, hash, role, unix_seconds().value_or(0));
  w.commit(id);
  return id_answer(id);
}

HttpResponse hub_admin_update_user_role(HubRequest& r) {
  JsonBody b = JsonBody::read(r.http, "UpdateUserRolePayload");
  std::string role = b.text("role"), user = b.user_id();
  HubWrite w(r, user, {kAdmin});
  change_user_role(w.db(), user, r.id(), role, false);
  w.commit();
  return status_answer(200);
}

HttpResponse hub_admin_reset_user_password(HubRequest& r) {
  JsonBody b = JsonBody::read(r.http, "ResetUserPasswordPayload");
  std::string password = b.text("temporary_password"), user = b.user_id();
  require_admin_before_hashing(r, user);
  std::string hash = hash_or_fail(password);
  {
    HubWrite w(r, user, {kAdmin});
    reset_password_of(w.db(), user, r.id(), hash, false);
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

}  // namespace kestrova
