// Bringing a candidate database file into the live one: the check that the
// candidate is a clinic database at all, and the stepped online copy that
// replaces the live content while the clinic's lock is held. Shared by the
// file import and the cloud restore, which word their own messages around
// the check and answer the copy's texts as they are.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/db.h"

namespace kestrova {

// The tables a clinic database must have, in the order they are looked for.
inline constexpr const char* kExpectedTables[] = {"users",        "owners",          "pets",
                                                   "clinic_queue", "appointments",    "medical_records",
                                                   "invoices",     "inventory",       "settings"};

// Opens a candidate file read-write without creating it (the copy reads
// through its journal or WAL). Throws DbError with the engine's message.
Db open_candidate_database(const std::filesystem::path& path);

// True when `table` exists in `db`; throws DbError when the query fails.
bool backup_has_table(Db& db, const std::string& table);

// None when all expected tables are there; otherwise the first one missing
// (a query that fails, as on a file that is not a database, counts as
// missing).
std::optional<std::string> verify_backup_tables(Db& source);

// How the copy paces itself. Tests shorten the waits; everyone else keeps
// the defaults.
struct CopyPacing {
  int pages_per_step = 100;
  std::chrono::milliseconds pause{10};      // after a step that leaves pages to copy
  std::chrono::milliseconds busy_wait{100};  // before retrying a busy or locked step
  int max_busy_retries = 50;                 // over the whole copy
};

// Replaces the content of `live` with that of `source` through SQLite's
// online backup, in steps. The caller holds the database lock on `live`
// for the whole call. On failure throws CmdError with the text the user
// sees, and the live content is as it was. Afterwards the live database is
// in WAL mode, whatever mode the source had.
void copy_into_live_database(Db& source, Db& live, const CopyPacing& pacing = {});

}  // namespace kestrova
