// What start-up checks before it writes anything to kestrova.db: that the
// file is a database at all, that it is ours (or empty), that the tables we
// know hold the columns we read, and that its pages are sound. A file that
// fails ends start-up with a message and is left exactly as it was.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "core/db.h"

namespace kestrova {

// Table -> the columns its readers need, for a file of any earlier version
// (the columns that migrations add are not among them).
using RequiredColumns = std::map<std::string, std::set<std::string>>;

// Throws CmdError with the message for the user when the file is not
// ours, lacks a column we read, or cannot be read as a database. Reads
// only. `backups` names the folder with the local copies.
void check_database_shape(Db& db, const std::filesystem::path& file, const std::filesystem::path& backups,
                          const RequiredColumns& required);

// PRAGMA quick_check; throws CmdError naming the file and the backups
// folder when it finds damage (or cannot run).
void check_database_pages(Db& db, const std::filesystem::path& file, const std::filesystem::path& backups);

// The message for a damaged file.
std::string damaged_text(const std::filesystem::path& file, const std::filesystem::path& backups,
                         const std::string& detail);

}  // namespace kestrova
