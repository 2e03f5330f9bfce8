// Bringing a candidate database file into the live one: the check that the
// candidate is a clinic database at all (the nine tables, then start-up's
// check of columns and pages), a clean copy built from our own schema with
// only the candidate's rows of our tables' known columns, and the stepped
// online copy of that into the live database while the clinic's lock is
// held. Shared by the file import and the cloud restore, which word their
// own messages around the check and answer the copy's texts as they are.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/db.h"
#include "core/db_check.h"
#include "core/fd_vfs.h"
#include "core/log_room.h"
#include "core/sessions.h"
#include "core/shared_db.h"

namespace kestrova {

// The tables a clinic database must have, in the order they are looked for.
inline constexpr const char* kExpectedTables[] = {"users",        "owners",          "pets",
                                                   "clinic_queue", "appointments",    "medical_records",
                                                   "invoices",     "inventory",       "settings"};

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
  // After a step that leaves pages to copy. None: the lock keeps every
  // other user of the clinic out for the whole copy anyway, so a pause
  // would only make them wait longer.
  std::chrono::milliseconds pause{0};
  std::chrono::milliseconds busy_wait{100};  // before retrying a busy or locked step
  int max_busy_retries = 50;                 // over the whole copy
};

// Replaces the content of `live` with that of `source` through SQLite's
// online backup, in steps. The caller holds the database lock on `live`
// for the whole call. On failure throws CmdError with the text the user
// sees, and the live content is as it was. Afterwards the live database is
// in WAL mode, whatever mode the source had.
void copy_into_live_database(Db& source, Db& live, const CopyPacing& pacing = {});

// Makes the empty file open as `dest_fd` a database of our schema with
// `page_size`, holding the rows of the database at `candidate_uri` for
// every table of ours it has, in the columns both have; nothing else of
// it (no triggers, views, indexes or other tables), and no account locked.
// Its file and the sorts its indexes spill are held to `budget` when
// given (SQLITE_FULL past it, wherever it is met). Throws DbError.
void build_clean_copy(const std::string& candidate_uri, int dest_fd, int page_size,
                      const WriteBudget* budget = nullptr);

// The most a clinic whose clean copy is `copy` bytes (of `page_size`
// pages) holds beyond the desk's files at once, with `source` bytes of
// the candidate's own on the disk while the copy is built: the source
// and what building the copy holds at most (`build`: its pages and an
// index's sort); then the copy, the log it goes through and the file's
// growth once that is folded in.
uint64_t clinic_peak(const ActRoom& room, uint64_t source, uint64_t build, uint64_t copy, uint64_t page_size);

// How the import and the restore name the candidate in their texts.
struct CandidateWords {
  std::string open_failed;  // "Failed to open source backup database: "
  std::string aborted;      // "Import aborted."
  std::string subject;      // "The chosen file"
  std::string verb;         // "imported": "... cannot be imported: ..."
};

// The whole road of a candidate into the live database: opened read-only
// and unchanged, the nine tables, the columns and pages checked, the clean
// copy built in `scratch_dir`, then copied in under the database lock.
// Once it is in, every session in `sessions` (when given) whose user the
// new clinic lacks ends, within a ClinicChange begun before the copy: its
// next command, or one under way, is told the session is gone, never that
// its user cannot be found. Throws CmdError with the text for
// the user; the live database changes only in one complete copy, and no
// temporary file stays behind.
void replace_live_database(SharedDb& db, SessionMap* sessions, const std::filesystem::path& candidate,
                           const std::filesystem::path& scratch_dir, const CandidateWords& words,
                           const CopyPacing& pacing = {});
// The same for a candidate opened already (a decrypted backup, which
// the candidate may own: its room is given back once the clean copy is
// built), by an act begun as `room` says. Its room is reckoned before the
// clean copy is written, again from the copy, and at last set aside on
// the disk before the live file changes; a refusal says
// no_room_text(). Taken or refused, the live file's log is emptied after.
void replace_live_database(SharedDb& db, SessionMap* sessions, CandidateFile& candidate,
                           const std::filesystem::path& scratch_dir, const CandidateWords& words,
                           const ActRoom& room, const CopyPacing& pacing = {});

// How the import and the restore refuse a clinic the disk has no room for.
std::string no_room_text(const CandidateWords& words, const NoRoom& e);

}  // namespace kestrova
