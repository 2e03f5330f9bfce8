// A consistent copy of the live database as one self-contained file: its
// tables and their indexes copied in one read transaction on a connection
// of its own, so the clinic keeps writing meanwhile and committed WAL
// content is included; the pickers' search index, derived from the rows,
// is left out. Used by the export, the local copies and the cloud snapshot.
#pragma once

#include <filesystem>
#include <stdexcept>

#include "core/shared_db.h"

namespace kestrova {

struct SnapshotError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes the snapshot to `dest` (mode 0600, rollback-journal mode), made
// without a name in `dest`'s folder (or under a short name of its own,
// noted in the data folder, where the folder's file system has no unnamed
// files) and given `dest`'s name only once it is complete and on disk; an
// existing file is replaced. A -wal, -shm or -journal beside `dest` is
// removed with the copy's arrival, and stays when the copy cannot be put in
// place (nothing is replaced then). Refuses the live file and its journal,
// WAL and shared-memory companions. Throws SnapshotError with the cause.
void write_snapshot(SharedDb& db, const std::filesystem::path& dest);

// True when `path` names the live database file or one of its companions.
bool is_live_database_file(const SharedDb& db, const std::filesystem::path& path);

}  // namespace kestrova
