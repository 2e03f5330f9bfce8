// What a pull must respect on a spoke: the sign-ins of accounts the hub
// has changed, and those it must not end.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/sessions.h"

namespace kestrova {

// What a pull compares of each account, and keeps of the desk's, by user
// id.
struct AccountKey {
  std::string hash, role;
  int64_t password_changed = 0, failed_attempts = 0, lockout_until = 0;
};
using AccountKeys = std::map<std::string, AccountKey>;
AccountKeys account_keys(Db& db);

// The users of `before` whose sign-ins the accounts of `after` end: those
// gone, given another role, or whose hash changed by anything but their own
// password change. The hub hashes a desk's password change again with a
// salt of its own, so the user's own change (listed in `own_changes`, and
// marked changed in `after`) brings another hash for the same password; a
// reset marks the password unchanged, and still ends them.
std::vector<std::string> changed_accounts(const AccountKeys& before, const AccountKeys& after,
                                          const std::set<std::string>& own_changes = {});

// The id of the first queued change not yet sent (of the next one queued,
// when none is waiting).
int64_t first_unsent_change(Db& db);
// The users whose own password change this desk queued from change `first`
// on, sent or not.
std::set<std::string> password_changes_from(Db& db, int64_t first);
// The user a queued POST /auth/change_password's payload names, if any.
std::optional<std::string> password_change_user(const std::string& payload);

// Ends every session of those users (never called with the database held).
void end_sessions_of(SessionMap& sessions, const std::vector<std::string>& users);

}  // namespace kestrova
