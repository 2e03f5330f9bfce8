// A user's own access: sign-in (with the lockout and a spoke's rules),
// the start-up check of a stored login, sign-out and password change.
//
// Lock order: the session lock and the database lock are never held
// together, and no lock is held while the hub is probed.
#include <optional>

#include "core/audit.h"
#include "core/commands.h"
#include "core/errors.h"
#include "core/http_client.h"
#include "core/ids.h"
#include "core/network_config.h"
#include "core/password.h"
#include "core/payloads.h"
#include "core/pending_changes.h"
#include "core/permission.h"
#include "core/users.h"
#include "core/write_frame.h"

namespace kestrova {

namespace {

const char* const kBadLogin = "Invalid username or password";

// An unset or failing probe counts as a hub that cannot be reached.
HubProbeResult probe(CommandContext& c, const NetworkConfig& config) {
  if (!c.probe_hub) return HubProbeResult::fail("no prober is wired");
  try {
    return c.probe_hub(config);
  } catch (const std::exception& e) {
    return HubProbeResult::fail(e.what());
  }
}

json login_user(CommandContext& c, const Args& a) {
  const std::string& username = a.text("username");
  const std::string& password = a.text("password");
  AppState& state = *c.state;
  int64_t now = unix_seconds_or_fail();

  LoginRow user;
  std::optional<NetworkConfig> spoke;
  {
    auto lock = state.db->lock();
    Db& db = lock.db();
    auto row = find_login(db, username);
    if (!row) {
      // As long as a wrong password takes, so names cannot be told apart.
      spend_verify_time(password);
      throw CmdError(kBadLogin);
    }
    user = std::move(*row);
    // Sign-ins that waited here for the one before them must not hold up a
    // stop signal, one bcrypt each.
    if (program_stopping()) throw CmdError("Sign-in is unavailable: the program is stopping.");

    // A lockout ending further ahead than a lock lasts ends a lock's time
    // from now; stored so, it runs out then.
    if (int64_t end = lockout_end(user.lockout_until, now); end != user.lockout_until) {
      user.lockout_until = end;
      ignore_failure<DbError>("the lock is answered as ending then all the same; the next attempt stores it", [&] {
        record_failed_login(db, user.id, user.failed_attempts, end);
      });
    }
    // A locked account is refused before its password is looked at.
    if (int64_t minutes = lockout_minutes_left(user.lockout_until, now))
      throw CmdError("Account locked due to too many failed attempts. Try again in " + std::to_string(minutes) +
                     " minute(s).");

    // The attempt is counted as wrong before the password is looked at, and
    // a counter that cannot be written (a full disk, a read-only file)
    // refuses the sign-in: otherwise guesses would go uncounted and the
    // lockout would never come.
    int64_t n = user.failed_attempts < INT64_MAX ? user.failed_attempts + 1 : INT64_MAX;
    try {
      record_failed_login(db, user.id, n, n >= kMaxFailedLogins ? now + kLockoutSeconds : 0);
    } catch (const DbError& e) {
      throw CmdError(std::string("Sign-in is unavailable: the attempt could not be recorded: ") + e.what());
    }
    // Puts the counters back when the password turns out right but the
    // sign-in is refused for another reason (it changes nothing then).
    auto restore = [&] {
      ignore_failure<DbError>("the refusal is the answer; the counters only stay one attempt higher",
                              [&] { record_failed_login(db, user.id, user.failed_attempts, user.lockout_until); });
    };

    bool right;
    try {
      right = verify_password(password, user.hashed_pw);
    } catch (const CmdError& e) {
      restore();
      throw CmdError(std::string("Failed to verify password: ") + e.what());
    }
    if (!right) throw CmdError(kBadLogin);

    std::optional<NetworkConfig> config;
    ignore_failure<CmdError>("unreadable: signs in as a standalone installation would",
                             [&] { config = load_network_config(db); });
    if (config && config->is_spoke()) {
      if (user.role == "admin") {
        restore();
        throw CmdError("Admin accounts cannot log in from a Spoke device. Please log in directly on the Hub.");
      }
      spoke = std::move(config);
    }
  }

  if (spoke) {
    HubProbeResult r = probe(c, *spoke);
    if (!r) {
      {
        auto lock = state.db->lock();
        ignore_failure<DbError>("the refusal is the answer; the counters only stay one attempt higher", [&] {
          record_failed_login(lock.db(), user.id, user.failed_attempts, user.lockout_until);
        });
      }
      if (r.kind == kHubNotProven) throw CmdError("Cannot log in. " + r.error);
      if (r.kind != ErrorKind::Conflict)
        throw CmdError(
            "Cannot log in because the Hub is currently offline. Please ensure the Hub is running and accessible.");
      throw CmdError("Cannot log in. The Hub is running version " + r.error +
                     " which is incompatible. Please update.");
    }
  }

  {
    // One commit for both rows; neither failure refuses a right password.
    auto lock = state.db->lock();
    ignore_failure<DbError>("a right password is not refused for its bookkeeping", [&] {
      Txn txn(lock.db());
      ignore_failure<DbError>("the counters are cleared at the next sign-in",
                              [&] { clear_failed_logins(lock.db(), user.id); });
      log_audit(lock.db(), user.id, "login_user", user.id, "User logged in: " + user.username);
      txn.commit();
    });
  }

  std::string token = uuid_v4();
  state.sessions->insert(token, Session{user.id, clock_now(), user.password_changed == 0});

  json out;
  out["id"] = user.id;
  out["username"] = user.username;
  out["role"] = user.role;
  out["session_token"] = token;
  out["must_change_password"] = user.password_changed == 0;
  return out;
}

// Whether a login stored by the page may be resumed on this device.
json verify_session_allowed(CommandContext& c, const Args& a) {
  const std::string& role = a.text("role");
  NetworkConfig config;
  try {
    auto r = c.state->db->read();
    config = load_network_config(r.db());
  } catch (const std::exception&) {
    return true;
  }
  if (!config.is_spoke()) return true;
  if (role == "admin") return false;
  return bool(probe(c, config));
}

json logout_user(CommandContext& c, const Args& a) {
  auto session = c.state->sessions->remove(a.text("sessionToken"));
  if (!session) return nullptr;
  auto lock = c.state->db->lock();
  log_audit(lock.db(), session->user_id, "logout_user", session->user_id, "User logged out");
  return nullptr;
}

json change_password(CommandContext& c, const Args& a) {
  const std::string& token = a.text("sessionToken");
  std::string user = check_permission(*c.state, token, {kAdmin, kVet, kStaff}, PendingChange::Allowed);
  const std::string& old_pw = a.text("oldPassword");
  const std::string& new_pw = a.text("newPassword");
  if (auto broken = password_rule_text(new_pw, "New password")) throw CmdError(*broken);

  {
    WriteFrame w(*c.state, user);
    Db& db = w.db();

    std::string hash = checked_own_password_hash(db, user, old_pw, new_pw);

    // Queued only once the change is known to be good here, so the queue
    // never carries a password the checks above refused; a queue that cannot
    // be written fails the change, or the next pull would undo it.
    w.queue("/auth/change_password", "POST", to_json_text(PasswordChangePayload{new_pw, old_pw, user}));

    store_own_password(db, user, hash);
    w.commit();
  }
  // The new password ends every other sign-in of the user; this session
  // stays, now free of any forced change. (After the writer's lock: the two
  // locks are never held together.)
  c.state->sessions->end_user_sessions(user, token);
  c.state->sessions->clear_must_change(token);
  return nullptr;
}

}  // namespace

CommandList auth_commands() {
  return {
      {"login_user", {{"username", ArgKind::Text}, {"password", ArgKind::Text}}, Run::Sync, login_user},
      {"verify_session_allowed", {{"role", ArgKind::Text}}, Run::Sync, verify_session_allowed, Access::Read},
      {"logout_user", {{"sessionToken", ArgKind::Text}}, Run::Sync, logout_user},
      {"change_password",
       {{"sessionToken", ArgKind::Text}, {"oldPassword", ArgKind::Text}, {"newPassword", ArgKind::Text}},
       Run::Sync,
       change_password},
  };
}

}  // namespace kestrova
