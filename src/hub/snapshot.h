// The full snapshot a spoke pulls: every row of eleven tables as one compact
// JSON object (SyncData), members and columns in fixed orders.
#pragma once

#include <stdexcept>
#include <string>

#include "core/db.h"

namespace kestrova {

struct SnapshotError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads the tables in order on `db` (the caller wraps it in one read
// transaction so the tables agree) and answers the JSON text. A table that
// cannot be read whole (a failed statement, a value of the wrong kind, text
// that is not UTF-8) throws SnapshotError naming it: a partial list would
// empty the spoke's copy of that table.
std::string write_snapshot(Db& db);

}  // namespace kestrova
