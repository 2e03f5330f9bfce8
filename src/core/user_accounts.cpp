// Administrators' account commands. Passwords are hashed before the
// database lock is taken; on a spoke each write is queued for the hub
// before the local write, and a failed queueing writes nothing.
#include "core/commands.h"
#include "core/errors.h"
#include "core/network_config.h"
#include "core/password.h"
#include "core/payloads.h"
#include "core/pending_changes.h"
#include "core/permission.h"
#include "core/users.h"
#include "core/write_frame.h"

namespace kestrova {

namespace {

// The returned text becomes the actor in the queued payloads and audit rows, and the delete
// command compares it with the target's id.
std::string admin_check(CommandContext& c, const Args& a) {
  return check_permission(*c.state, a.text("sessionToken"), {kAdmin});
}

std::string hash_or_fail(const std::string& password) {
  try {
    return hash_password(password);
  } catch (const CmdError& e) {
    throw CmdError(std::string("Failed to hash password: ") + e.what());
  }
}

// Only the id is encoded; the suffix is appended as it stands and must already be a valid path
// tail. Id 42 with "/role" gives /users/42/role.
std::string user_endpoint(const std::string& id, const char* suffix = "") {
  return "/users/" + encode_path_segment(id) + suffix;
}

json admin_create_user(CommandContext& c, const Args& a) {
  std::string actor = admin_check(c, a);
  const std::string& username = a.text("username");
  const std::string& password = a.text("passwordClear");
  const std::string& role = a.text("role");
  // The checks run from here to the hash, before the write frame exists, so a rejected role, name
  // or password queues and writes nothing.
  if (!is_valid_role(role)) throw CmdError("Invalid role. Role must be admin, vet, or staff.");
  if (auto broken = username_rule_text(username)) throw CmdError(*broken);
  if (auto broken = password_rule_text(password, "Password")) throw CmdError(*broken);
  std::string hash = hash_or_fail(password);

  WriteFrame w(*c.state, actor);
  Db& db = w.db();
  // The id is drawn before queueing because the payload and the local row must carry the same one;
  // otherwise later changes sent by id would miss the hub's account.
  std::string id = new_user_id(db);
  // Without a readable clock the account is still created, with created_at 0.
  int64_t created_at = unix_seconds().value_or(0);
  w.queue("/users", "POST", to_json_text(CreateUserPayload{id, username, password, role, actor}));
  create_user_account(db, actor, id, username, hash, role, created_at);
  w.commit();
  return id;
}

json admin_get_users(CommandContext& c, const Args& a) {
  auto r = c.state->db->read();
  // The permission check uses the connection already open for reading, not admin_check, so the
  // check and the listing share it.
  check_permission(*c.state, r.db(), a.text("sessionToken"), {kAdmin});
  load_network_config(r.db());
  json users;
  db_step([&] { users = list_user_accounts(r.db()); });
  return users;
}

json admin_update_user_role(CommandContext& c, const Args& a) {
  std::string actor = admin_check(c, a);
  const std::string& target = a.text("targetUserId");
  const std::string& role = a.text("role");
  if (!is_valid_role(role)) throw CmdError("Invalid role.");

  WriteFrame w(*c.state, actor);
  Db& db = w.db();
  w.queue(user_endpoint(target, "/role"), "PATCH", to_json_text(UpdateUserRolePayload{role, actor}));
  // When w.spoke() is true, a target missing from the local table does not throw, so commit is
  // still reached. Elsewhere the refusal leaves the function before commit.
  change_user_role(db, actor, target, role, w.spoke());
  w.commit();
  return nullptr;
}

json admin_reset_user_password(CommandContext& c, const Args& a) {
  std::string actor = admin_check(c, a);
  const std::string& target = a.text("targetUserId");
  const std::string& password = a.text("temporaryPassword");
  if (auto broken = password_rule_text(password, "Password")) throw CmdError(*broken);
  std::string hash = hash_or_fail(password);

  {
    WriteFrame w(*c.state, actor);
    Db& db = w.db();
    w.queue(user_endpoint(target, "/reset-password"), "PATCH", to_json_text(ResetUserPasswordPayload{password, actor}));
    reset_password_of(db, actor, target, hash, w.spoke());
    // An exception from the queueing, the reset or the commit leaves the function here, so the
    // user's sessions end only after the new hash is committed.
    w.commit();
  }
  // The old password's sign-ins end with it (an administrator resetting
  // their own keeps the session that did it). After the writer's lock: the
  // two locks are never held together.
  c.state->sessions->end_user_sessions(target, a.text("sessionToken"));
  return nullptr;
}

json admin_delete_user(CommandContext& c, const Args& a) {
  std::string actor = admin_check(c, a);
  const std::string& target = a.text("targetUserId");
  // Refused before the write frame is opened, so nothing is queued for the hub.
  // delete_user_account repeats the test for callers that do not come through this command.
  if (target == actor) throw CmdError("You cannot delete your own account.");

  WriteFrame w(*c.state, actor);
  Db& db = w.db();
  w.queue(user_endpoint(target), "DELETE", build_user_query_payload(actor));
  delete_user_account(db, actor, target, w.spoke());
  w.commit();
  return nullptr;
}

}  // namespace

// The argument names listed here must match the strings the handlers pass to a.text().
// admin_get_users is the one entry marked Access::Read, matching its use of a read connection; the
// other four open a WriteFrame and keep the default access.
CommandList user_commands() {
  return {
      {"admin_create_user",
       {{"sessionToken", ArgKind::Text},
        {"username", ArgKind::Text},
        {"passwordClear", ArgKind::Text},
        {"role", ArgKind::Text}},
       Run::Sync,
       admin_create_user},
      {"admin_get_users", {{"sessionToken", ArgKind::Text}}, Run::Sync, admin_get_users, Access::Read},
      {"admin_update_user_role",
       {{"sessionToken", ArgKind::Text}, {"targetUserId", ArgKind::Text}, {"role", ArgKind::Text}},
       Run::Sync,
       admin_update_user_role},
      {"admin_reset_user_password",
       {{"sessionToken", ArgKind::Text}, {"targetUserId", ArgKind::Text}, {"temporaryPassword", ArgKind::Text}},
       Run::Sync,
       admin_reset_user_password},
      {"admin_delete_user",
       {{"sessionToken", ArgKind::Text}, {"targetUserId", ArgKind::Text}},
       Run::Sync,
       admin_delete_user},
  };
}

}  // namespace kestrova
