// A desk's own unsent work, applied again on top of the hub's snapshot, so
// a pull never hides it and never has to wait for it.
#pragma once

#include <cstddef>

#include "core/db.h"
#include "spoke/pull_guards.h"

namespace kestrova {

// Inside the reload's transaction, after the snapshot's rows: each unsent
// change (synced = 0, in queue order) applied again through the writes the
// hub's routes use, so it stays in the desk's view until the hub has it and
// a later snapshot brings it. Each runs in a savepoint of its own: a change
// this copy cannot take (the hub's rows have moved on: a rule of the write
// refuses it, or a row it writes names a parent the hub no longer holds,
// checked as the hub's foreign keys would) is left out here and left to the
// hub's verdict; it stays queued either way.
//
// Nothing is audited (the command audited it when it ran; the hub's log
// will hold it once the hub takes it) and nothing is queued. An account's
// password changes take the desk's own hash from `desk` (the accounts as
// they were before the reload): no password is hashed again. An upload's
// file is on disk already: only its entry is listed again, read from the
// head of its payload. Answers how many changes went in. Throws DbError
// when the transaction itself fails.
size_t reapply_unsent_changes(Db& db, const AccountKeys& desk);

}  // namespace kestrova
