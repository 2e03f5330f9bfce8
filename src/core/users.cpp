/*
 * Checks user names, roles and passwords, does the lockout arithmetic and runs the SQL on the
 * users table. Account changes come in two layers: the inner functions run one statement and
 * report whether a row matched, and the outer ones turn a missing row into a refusal and then
 * append the audit row. A user's own password change takes two calls, the first checking and
 * hashing, the second storing that hash. No function here issues BEGIN or COMMIT itself, so the
 * caller's transaction must keep a check, its write and its audit row together.
 */
#include "core/users.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/audit.h"
#include "core/errors.h"
#include "core/ids.h"
#include "core/password.h"

namespace kestrova {

bool is_valid_role(std::string_view role) { return role == "admin" || role == "vet" || role == "staff"; }

std::optional<std::string> username_rule_text(std::string_view username) {
  bool visible = false;
  int32_t i = 0, n = static_cast<int32_t>(username.size());
  const auto* p = reinterpret_cast<const uint8_t*>(username.data());
  while (i < n) {
    UChar32 c;
    // U8_NEXT moves i past the sequence it reads and sets c negative when the bytes are
    // ill-formed, so the loop advances by whole characters.
    U8_NEXT(p, i, n, c);
    if (c < 0) return "Username must be valid UTF-8 text.";
    if (u_charType(c) == U_CONTROL_CHAR)
      return "Username must not contain control characters.";
    // One character that is not white space is enough: " a " passes and "   " does not. An empty
    // name never enters the loop and gets the same refusal as a blank one.
    if (!u_isUWhiteSpace(c)) visible = true;
  }
  if (!visible) return "Username must not be empty or blank.";
  return std::nullopt;
}

std::optional<std::string> password_rule_text(std::string_view password, std::string_view subject) {
  std::string s(subject);
  // There is no default case: a new PasswordRule needs its own sentence here, or it would fall
  // through to nullopt and the password would be accepted.
  switch (check_password_rules(password)) {
    case PasswordRule::TooShort:
      return s + " must be at least 8 characters long.";
    case PasswordRule::NoDigit:
      return s + " must contain at least one digit.";
    case PasswordRule::NoUpper:
      return s + " must contain at least one uppercase letter.";
    case PasswordRule::Ok:
      break;
  }
  return std::nullopt;
}

int64_t lockout_end(int64_t lockout_until, int64_t now) {
  // With now = 1000 the latest possible end is 1900: a stored 5000 becomes 1900, while 1500 stays.
  // An end already past is returned unchanged, so the caller must still compare it with now.
  return lockout_until > now + kLockoutSeconds ? now + kLockoutSeconds : lockout_until;
}

int64_t lockout_minutes_left(int64_t lockout_until, int64_t now) {
  if (lockout_until <= now) return 0;
  int64_t left = lockout_until - now;  // now >= 0, so this cannot overflow
  // 60 seconds left gives 1 minute and 61 gives 2. Testing the remainder avoids adding 59 first,
  // which could overflow for a huge stored value.
  return left / 60 + (left % 60 != 0 ? 1 : 0);
}

namespace {
// Catches the error for one column, so a bad counter does not reach the outer catch in find_login,
// which would drop the whole row.
int64_t int_or_zero(const Stmt& st, int col) {
  try {
    return st.int64(col);
  } catch (const DbError&) {
    return 0;
  }
}
}  // namespace

std::optional<LoginRow> find_login(Db& db, const std::string& username) {
  // The optional lets the statement be prepared inside or_fail, where a failure is reported, and
  // still be used below, where a failure counts as no such account.
  std::optional<Stmt> st;
  or_fail("Failed to prepare query", [&] {
    st.emplace(db,
               "SELECT id, username, hashed_pw, role, password_changed, failed_attempts, lockout_until FROM users "
               "WHERE username = ?1");
  });
  try {
    st->bind(1, username);
    if (!st->step()) return std::nullopt;
    LoginRow r;
    r.id = st->text(0);
    r.username = st->text(1);
    r.hashed_pw = st->text(2);
    r.role = st->text(3);
    r.password_changed = int_or_zero(*st, 4);
    r.failed_attempts = int_or_zero(*st, 5);
    r.lockout_until = int_or_zero(*st, 6);
    return r;
  } catch (const DbError&) {
    return std::nullopt;
  }
}

void record_failed_login(Db& db, const std::string& id, int64_t failed_attempts, int64_t lockout_until) {
  // Stores both values as given; counting the attempts and applying kMaxFailedLogins is left to
  // the caller.
  db.run("UPDATE users SET failed_attempts = ?1, lockout_until = ?2 WHERE id = ?3", {failed_attempts, lockout_until, id});
}

void clear_failed_logins(Db& db, const std::string& id) {
  db.run("UPDATE users SET failed_attempts = 0, lockout_until = 0 WHERE id = ?1", {id});
}

std::string password_hash_of(Db& db, const std::string& id) {
  Stmt st(db, "SELECT hashed_pw FROM users WHERE id = ?1");
  st.bind(1, id);
  st.first_row();
  return st.text(0);
}

std::string checked_own_password_hash(Db& db, const std::string& id, const std::string& old_pw,
                                      const std::string& new_pw) {
  std::string stored;
  try {
    stored = password_hash_of(db, id);
  } catch (const DbError&) {
    // Any database error while reading the hash gets this answer, not just a missing row.
    throw CmdError("User not found.");
  }
  bool match;
  try {
    match = verify_password(old_pw, stored);
  } catch (const CmdError& e) {
    throw CmdError(std::string("Failed to verify current password: ") + e.what());
  }
  if (!match) throw Refusal(RefusalKind::BadInput, "Current password is incorrect.");
  // Comparing the two clear texts is enough, because old_pw has just been shown to match the
  // stored hash.
  if (new_pw == old_pw) throw Refusal(RefusalKind::BadInput, "New password must differ from the current password.");
  try {
    return hash_password(new_pw);
  } catch (const CmdError& e) {
    throw CmdError(std::string("Failed to hash new password: ") + e.what());
  }
}

void store_own_password(Db& db, const std::string& id, const std::string& hash) {
  or_fail("Failed to update password", [&] {
    db.run("UPDATE users SET hashed_pw = ?1, password_changed = 1, failed_attempts = 0, lockout_until = 0 "
           "WHERE id = ?2",
           {hash, id});
  });
  log_audit_in_txn(db, "Failed to commit transaction", id, "change_password", id, "User changed their password");
}

// Draws ids until one matches no row. The id is not reserved, so the caller must keep other
// writers out until it has inserted the row.
std::string new_user_id(Db& db) {
  for (;;) {
    std::string id = generate_id();
    Stmt st(db, "SELECT 1 FROM users WHERE id = ?1");
    st.bind(1, id);
    if (!st.step()) return id;
  }
}

void insert_user(Db& db, const std::string& id, const std::string& username, const std::string& hash,
                 const std::string& role, int64_t created_at) {
  // password_changed starts at 0, as after an administrator's reset; the lockout columns are left
  // to the table's defaults.
  db.run("INSERT INTO users (id, username, hashed_pw, role, created_at, password_changed) VALUES (?1, ?2, ?3, ?4, ?5, 0)",
         {id, username, hash, role, created_at});
}

json list_user_accounts(Db& db) {
  Stmt st(db, "SELECT id, username, role, created_at, password_changed FROM users");
  // Starting from an array makes an empty table come out as [] and not null.
  json out = json::array();
  while (st.step()) {
    json u;
    u["id"] = st.text(0);
    u["username"] = st.text(1);
    u["role"] = st.text(2);
    u["created_at"] = st.int64(3);
    u["password_changed"] = st.int64(4) != 0;
    out.push_back(std::move(u));
  }
  return out;
}

namespace {

// True when `id` is the only account whose role is exactly "admin".
bool is_last_admin(Db& db, const std::string& id) {
  // id = ?1 yields 0 or 1, so the sum tells whether this id is among the administrators; COALESCE
  // covers SUM's NULL when there are none. A sole administrator gives 1 and 1; asking about
  // someone else gives 1 and 0, and two administrators give a count of 2.
  Stmt st(db, "SELECT COUNT(*), COALESCE(SUM(id = ?1), 0) FROM users WHERE role = 'admin'");
  st.bind(1, id);
  st.first_row();
  return st.int64(0) == 1 && st.int64(1) == 1;
}

}  // namespace

bool set_user_role(Db& db, const std::string& id, const std::string& role) {
  // Must run before the update, while the table still shows the old role. Setting "admin" cannot
  // reduce the administrators, so it skips the check.
  if (role != "admin" && is_last_admin(db, id)) throw Refusal(RefusalKind::Conflict, kLastAdminRoleText);
  // SQLite counts a matched row even if its value stays the same, so giving a user the role they
  // already have is not taken for a missing user.
  return db.run("UPDATE users SET role = ?1 WHERE id = ?2", {role, id}) > 0;
}

bool reset_user_password(Db& db, const std::string& id, const std::string& hash) {
  return db.run("UPDATE users SET hashed_pw = ?1, password_changed = 0, failed_attempts = 0, lockout_until = 0 WHERE "
                "id = ?2",
                {hash, id}) > 0;
}

bool delete_user(Db& db, const std::string& id) {
  if (is_last_admin(db, id)) throw Refusal(RefusalKind::Conflict, kLastAdminDeleteText);
  return db.run("DELETE FROM users WHERE id = ?1", {id}) > 0;
}

namespace {

// Called before log_audit by the three changes to an existing account, so a refused one leaves no
// audit row.
void require_user(bool found, bool spoke) {
  if (!found && !spoke) throw Refusal(RefusalKind::NotFound, "User not found.");
}

}  // namespace

void create_user_account(Db& db, std::string_view actor, const std::string& id, const std::string& username,
                         const std::string& hash, const std::string& role, int64_t created_at) {
  // A name in use is the caller's clash, said in plain words (and answered
  // 409 by the hub), not a database failure.
  bool taken = db_step([&] {
    Stmt st(db, "SELECT 1 FROM users WHERE username = ?1");
    st.bind(1, username);
    return st.step();
  });
  if (taken) throw Refusal(RefusalKind::Conflict, kUsernameTakenText);
  or_fail("Failed to insert user", [&] { insert_user(db, id, username, hash, role, created_at); });
  log_audit(db, actor, "admin_create_user", id, "Created user: " + username);
}

void change_user_role(Db& db, std::string_view actor, const std::string& target, const std::string& role, bool spoke) {
  require_user(db_step([&] { return set_user_role(db, target, role); }), spoke);
  log_audit(db, actor, "admin_update_user_role", target, "Updated user role to: " + role);
}

void reset_password_of(Db& db, std::string_view actor, const std::string& target, const std::string& hash,
                       bool spoke) {
  require_user(db_step([&] { return reset_user_password(db, target, hash); }), spoke);
  log_audit(db, actor, "admin_reset_user_password", target, "Reset user password");
}

void delete_user_account(Db& db, std::string_view actor, const std::string& target, bool spoke) {
  if (target == actor) throw Refusal(RefusalKind::BadInput, "You cannot delete your own account.");
  require_user(db_step([&] { return delete_user(db, target); }), spoke);
  log_audit(db, actor, "admin_delete_user", target, "Deleted user account");
}

}  // namespace kestrova
