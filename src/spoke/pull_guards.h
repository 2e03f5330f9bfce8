// What a pull must respect on a spoke: its own unsent work and the
// sign-ins of accounts the hub has changed.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/db.h"
#include "core/sessions.h"

namespace kestrova {

// True while a queued change has not reached the hub. A reload then would
// hide it (and break the next change that refers to it), so the pull waits
// for the next pass, which replays first.
bool unsent_changes_left(Db& db);

// Each account's password hash and role, by user id.
using AccountKeys = std::map<std::string, std::pair<std::string, std::string>>;
AccountKeys account_keys(Db& db);

// The users of `before` whose hash or role differs in `after`, or who are
// gone from it.
std::vector<std::string> changed_accounts(const AccountKeys& before, const AccountKeys& after);

// Ends every session of those users (never called with the database held).
void end_sessions_of(SessionMap& sessions, const std::vector<std::string>& users);

}  // namespace kestrova
