// The full snapshot a spoke pulls: every row of the eleven tables of
// link/snapshot_tables.h as one compact JSON object (SyncData), members and
// columns in its orders.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/db.h"

namespace kestrova {

struct SyncSnapshotError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the tables in order on `db` (the caller wraps it in one read
// transaction so the tables agree) and hands the JSON text out as it is
// written: `flush` receives each piece of about `piece` bytes (it may take
// the text; what it leaves is dropped), so the snapshot is never held whole.
// A row holding a value its column's kind cannot carry (text that is not
// UTF-8, a value of another storage class, a NULL where text is due, the
// id's included) is left out, with a line on stderr naming its table and
// id; the rest is served. A table that cannot be read at all (a statement
// that fails to prepare or to step) throws SyncSnapshotError naming it,
// part way through: the caller must not complete what it has sent, as a
// partial list would empty the spoke's copy of that table.
// `more` (compact JSON members, without braces) goes after the eleven
// lists.
using SnapshotFlush = std::function<void(std::string& piece)>;
void write_sync_snapshot(Db& db, size_t piece, const SnapshotFlush& flush, std::string_view more = {});

}  // namespace kestrova
