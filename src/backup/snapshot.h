// A consistent copy of the live database as one self-contained file: taken
// through SQLite's backup API from a read connection of its own, so the
// clinic keeps writing meanwhile and committed WAL content is included.
// Used by the export, the local copies and the cloud snapshot.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "core/shared_db.h"

namespace kestrova {

struct SnapshotError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes the snapshot to `dest` (mode 0600, rollback-journal mode), through
// a temporary file beside it (of a short name of its own, so any name the
// folder takes works) that is renamed over `dest` only once the copy is
// complete and on disk; an existing file is replaced, and a -wal, -shm or
// -journal beside it is removed first (when one cannot be, nothing is
// replaced). Refuses the live file and its journal, WAL and shared-memory
// companions. Throws SnapshotError with the cause.
void write_snapshot(SharedDb& db, const std::filesystem::path& dest);

// True when `path` names the live database file or one of its companions.
bool is_live_database_file(const SharedDb& db, const std::filesystem::path& path);

}  // namespace kestrova
