#include "backup/settings_commands.h"

#include <sqlite3.h>

#include "backup/cloud_backup.h"
#include "backup/cloud_link.h"
#include "backup/cloud_restore.h"
#include "core/errors.h"
#include "core/network_config.h"
#include "core/password.h"
#include "core/permission.h"

namespace kestrova {

namespace {

// An unreadable configuration counts as not a spoke.
bool on_spoke(AppState& state) {
  try {
    auto lock = state.db->lock();
    return load_network_config(lock.db()).is_spoke();
  } catch (const CmdError&) {
    return false;
  }
}

// The service's address and a credential are set (nothing would be sent
// otherwise; the run would fail with the setting's own text).
bool service_configured() {
  CloudSetting base = portal_url();
  CloudSetting secret = backup_api_secret();
  return base.value && !base.value->empty() && secret.value && !secret.value->empty();
}

CloudWork work_of(CommandContext& c, const RecoveryKeyStorePtr& keys) {
  return {c.state->db, c.app ? c.app->data_dir : std::filesystem::path("."), keys, c.state->sessions};
}

json get_cloud_settings(CommandContext& c, const Args& a, RecoveryKeyStore& keys) {
  check_permission(*c.state, a.text("sessionToken"), {"admin"});
  if (on_spoke(*c.state)) throw CmdError("Action blocked: Spoke clients do not manage cloud settings.");

  // The first visit makes the key. Not under the database lock: the store
  // may wait on the desktop's keyring. A key that cannot be stored or read
  // does not keep the card from showing; the card says why instead.
  std::string keyring_error;
  try {
    ensure_recovery_key(keys);
  } catch (const CmdError& e) {
    keyring_error = e.what();
  }

  auto lock = c.state->db->lock();
  int64_t last = 0;
  try {
    Stmt st(lock.db(), "SELECT last_backup_at FROM cloud_settings WHERE id = 1");
    if (st.step() && sqlite3_column_type(st.handle(), 0) == SQLITE_INTEGER) last = st.int64(0);
  } catch (const DbError& e) {
    throw CmdError(e.what());
  }
  json out;
  out["last_backup_at"] = last;
  out["clinic_name"] = default_clinic_name(lock.db());
  // Beyond the two members the card needs, what it must not promise: no
  // backups run without the service, and no key shows without the keyring.
  out["service_configured"] = service_configured();
  out["recovery_key_ready"] = keyring_error.empty();
  out["keyring_error"] = keyring_error;
  return out;
}

json update_clinic_name(CommandContext& c, const Args& a) {
  check_permission(*c.state, a.text("sessionToken"), {"admin"});
  auto lock = c.state->db->lock();
  bool spoke = false;
  ignore_failure<CmdError>("an unreadable configuration is a standalone installation's",
                          [&] { spoke = load_network_config(lock.db()).is_spoke(); });
  if (spoke) throw CmdError("Action blocked: Spoke clients cannot change clinic name.");
  // Stored as typed: only the object names sanitise it.
  or_fail("Failed to update clinic name", [&] { lock->run("UPDATE settings SET clinic_name = ?1", {a.text("clinicName")}); });
  return nullptr;
}

// The clinic's name as saved under Settings, for every role (the printed
// prescription slip carries it); null when none was saved.
json get_clinic_name(CommandContext& c, const Args& a) {
  check_permission(*c.state, a.text("sessionToken"), {"admin", "vet", "staff"});
  auto lock = c.state->db->lock();
  std::string name = default_clinic_name(lock.db());
  if (name.empty() || name == "UnknownClinic") return nullptr;
  return name;
}

json export_recovery_key(CommandContext& c, const Args& a, RecoveryKeyStore& keys) {
  std::string user_id = check_permission(*c.state, a.text("sessionToken"), {"admin"});
  if (on_spoke(*c.state)) throw CmdError("Action blocked: Spoke clients do not hold recovery keys.");

  std::string hash;
  try {
    auto lock = c.state->db->lock();
    Stmt st(lock.db(), "SELECT hashed_pw FROM users WHERE id = ?1");
    st.bind(1, user_id);
    st.first_row();
    hash = st.text(0);
  } catch (const DbError&) {
    throw CmdError("User not found.");
  }
  // bcrypt is slow on purpose: checked without holding up the clinic's
  // writes. A wrong password here neither counts towards nor is stopped
  // by the sign-in lockout.
  bool match = false;
  try {
    match = verify_password(a.text("password"), hash);
  } catch (const CmdError& e) {
    throw CmdError(std::string("Failed to verify current password: ") + e.what());
  }
  if (!match) throw CmdError("Incorrect password.");

  SecretRead got = keys.read();
  // The store's own reason when it cannot be reached: "not found" would
  // send the administrator looking for a key that may well be there.
  if (got.kind == SecretRead::Kind::Failed) throw CmdError("Keyring error: " + got.text);
  if (got.kind != SecretRead::Kind::Found) throw CmdError("Master Recovery Key not found or not initialized.");
  return got.text;
}

json trigger_manual_backup(CommandContext& c, const Args& a, const RecoveryKeyStorePtr& keys) {
  check_permission(*c.state, a.text("sessionToken"), {"admin"});
  if (on_spoke(*c.state)) throw CmdError("Action blocked: Spoke clients cannot trigger manual backups.");
  run_cloud_backup(work_of(c, keys));
  return true;
}

json restore_from_cloud(CommandContext& c, const Args& a, const RecoveryKeyStorePtr& keys) {
  check_permission(*c.state, a.text("sessionToken"), {"admin"});
  if (on_spoke(*c.state)) throw CmdError("Action blocked: Spoke clients cannot initiate cloud restore.");
  std::string warning = restore_cloud_backup(work_of(c, keys), a.text("clinicName"), a.text("recoveryKey"));
  // null as usual; the warning text when the key could not be kept.
  if (!warning.empty()) return warning;
  return nullptr;
}

}  // namespace

CommandList cloud_commands(RecoveryKeyStorePtr keys) {
  using K = ArgKind;
  return {
      {"get_cloud_settings", {{"sessionToken", K::Text}}, Run::Sync,
       [keys](CommandContext& c, const Args& a) { return get_cloud_settings(c, a, *keys); }},
      {"update_clinic_name", {{"sessionToken", K::Text}, {"clinicName", K::Text}}, Run::Sync, update_clinic_name},
      {"get_clinic_name", {{"sessionToken", K::Text}}, Run::Sync, get_clinic_name},
      {"export_recovery_key", {{"sessionToken", K::Text}, {"password", K::Text}}, Run::Sync,
       [keys](CommandContext& c, const Args& a) { return export_recovery_key(c, a, *keys); }},
      {"trigger_manual_backup", {{"sessionToken", K::Text}}, Run::Async,
       [keys](CommandContext& c, const Args& a) { return trigger_manual_backup(c, a, keys); }},
      {"restore_from_cloud", {{"sessionToken", K::Text}, {"clinicName", K::Text}, {"recoveryKey", K::Text}},
       Run::Async, [keys](CommandContext& c, const Args& a) { return restore_from_cloud(c, a, keys); }},
  };
}

}  // namespace kestrova
