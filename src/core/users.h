// The users table: sign-in lookups, the lockout counters and the account
// writes, as plain functions on a locked connection so the hub's routes
// can run the same statements as the local commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.h"
#include "core/db.h"

namespace kestrova {

// The fifth wrong password in a row locks the account for 900 seconds.
constexpr int64_t kMaxFailedLogins = 5;
constexpr int64_t kLockoutSeconds = 900;

bool is_valid_role(std::string_view role);

// A user name must show something: none when `username` is acceptable,
// else the refusal (empty, only blanks, or a control character).
std::optional<std::string> username_rule_text(std::string_view username);

// The first broken password rule as its sentence, with `subject` ("Password"
// or "New password") in front; none when the password is acceptable.
std::optional<std::string> password_rule_text(std::string_view password, std::string_view subject);

// Whole minutes of lock left at `now`, rounded up; 0 when not locked.
int64_t lockout_minutes_left(int64_t lockout_until, int64_t now);
// When a lockout ends as sign-in takes it: a lock lasts kLockoutSeconds, so
// one stored as ending later (a clock that ran ahead, a file from
// elsewhere) ends kLockoutSeconds from `now`.
int64_t lockout_end(int64_t lockout_until, int64_t now);

struct LoginRow {
  std::string id, username, hashed_pw, role;
  int64_t password_changed = 0, failed_attempts = 0, lockout_until = 0;
};

// The account signing in under `username` (exact match). None for an
// unknown name or a row whose texts cannot be read; the counters read as 0
// when unreadable. Throws CmdError "Failed to prepare query: ..." when the
// lookup cannot be prepared.
std::optional<LoginRow> find_login(Db& db, const std::string& username);

// The lockout columns after a wrong password (n = attempts so far), and
// their reset after a right one. Throw DbError.
void record_failed_login(Db& db, const std::string& id, int64_t failed_attempts, int64_t lockout_until);
void clear_failed_logins(Db& db, const std::string& id);

// The stored bcrypt hash; throws DbError ("Query returned no rows" when the
// user does not exist).
std::string password_hash_of(Db& db, const std::string& id);
// A user's change of their own password, as the page's command and the
// hub's route both make it, inside the caller's transaction. The check
// answers the new password's hash once the current password matches
// (Refusal "Current password is incorrect.") and the new one differs from
// it (Refusal "New password must differ from the current password.");
// other failures are CmdError ("User not found.", "Failed to verify current
// password: ...", "Failed to hash new password: ..."). The rules of a new
// password are the caller's to check first. The store marks the password
// changed, lifts any lock and appends the "change_password" audit row.
std::string checked_own_password_hash(Db& db, const std::string& id, const std::string& old_pw,
                                      const std::string& new_pw);
void store_own_password(Db& db, const std::string& id, const std::string& hash);

// A record id that no user holds yet.
std::string new_user_id(Db& db);
void insert_user(Db& db, const std::string& id, const std::string& username, const std::string& hash,
                 const std::string& role, int64_t created_at);
// Every account as UserAccount objects (no hashes, no counters).
json list_user_accounts(Db& db);
// The three answer false when no user has the id (nothing written). The
// role change and the deletion refuse, with Refusal(Conflict), to leave the
// installation without an account of role `admin`.
bool set_user_role(Db& db, const std::string& id, const std::string& role);
// An administrator's reset: the user must change it at the next sign-in.
bool reset_user_password(Db& db, const std::string& id, const std::string& hash);
bool delete_user(Db& db, const std::string& id);

// The administrators' account changes, each with its audit row as `actor`,
// shared by the local commands and the hub's routes. An id that names no
// user is refused "User not found." with nothing written, unless `spoke`
// (whose copy may lag the hub: the change is then audited and stays
// queued for the hub to judge). Database failures throw CmdError with the
// database's message ("Failed to insert user: ..." for the creation); a
// name already in use is refused (Conflict) with kUsernameTakenText.
inline constexpr const char* kUsernameTakenText = "That user name is already taken.";
void create_user_account(Db& db, std::string_view actor, const std::string& id, const std::string& username,
                         const std::string& hash, const std::string& role, int64_t created_at);
void change_user_role(Db& db, std::string_view actor, const std::string& target, const std::string& role, bool spoke);
void reset_password_of(Db& db, std::string_view actor, const std::string& target, const std::string& hash, bool spoke);
// Also refuses the actor's own account, "You cannot delete your own account."
void delete_user_account(Db& db, std::string_view actor, const std::string& target, bool spoke);

inline constexpr const char* kLastAdminRoleText =
    "The last administrator cannot be given another role. Make another account an administrator first.";
inline constexpr const char* kLastAdminDeleteText =
    "The last administrator cannot be deleted. Make another account an administrator first.";

}  // namespace kestrova
