#include "backup/live_copy.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <vector>

#include "core/db_check.h"
#include "core/disk_space.h"
#include "core/errors.h"
#include "core/fd_vfs.h"
#include "core/log_room.h"
#include "core/new_file.h"
#include "core/password.h"
#include "core/schema.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

bool is_busy(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::vector<std::string> names(Db& db, const std::string& sql, const std::string& param = "") {
  std::vector<std::string> out;
  Stmt st(db, sql);
  if (st.param_count() > 0) st.bind(1, param);
  while (st.step()) out.push_back(st.text(0));
  return out;
}

std::vector<std::string> columns(Db& db, const std::string& schema, const std::string& table) {
  return names(db, "SELECT name FROM pragma_table_info(?1, '" + schema + "') ORDER BY cid", table);
}

// The candidate's rows of one of our tables, in the columns both have.
void copy_rows(Db& out, const std::string& table) {
  auto ours = columns(out, "main", table);
  auto theirs = columns(out, "candidate", table);
  if (theirs.empty()) return;  // a table start-up makes; it stays empty
  std::string t = quoted_identifier(table);
  if (theirs == ours) {
    // The same columns in the same order: the engine may move whole
    // records without decoding them.
    out.exec("INSERT INTO main." + t + " SELECT * FROM candidate." + t);
    return;
  }
  std::string list;
  for (const auto& c : ours)
    if (std::find(theirs.begin(), theirs.end(), c) != theirs.end())
      list += (list.empty() ? "" : ", ") + quoted_identifier(c);
  out.exec("INSERT INTO main." + t + " (" + list + ") SELECT " + list + " FROM candidate." + t);
}

// AUTOINCREMENT tables go on counting where the candidate's did, so an id
// it once gave out (an audit row deleted since) is not given out again.
void carry_sequences(Db& out) {
  if (names(out, "SELECT name FROM candidate.sqlite_master WHERE name = 'sqlite_sequence'").empty()) return;
  const char* theirs =
      "(SELECT seq FROM candidate.sqlite_sequence WHERE name = ?1 AND typeof(seq) = 'integer' ORDER BY seq DESC "
      "LIMIT 1)";
  for (const auto& t : names(out, "SELECT name FROM main.sqlite_sequence"))
    out.run(std::string("UPDATE main.sqlite_sequence SET seq = max(seq, coalesce(") + theirs + ", 0)) WHERE name = ?1",
            {t});
  for (const auto& t : names(out, "SELECT name FROM main.sqlite_master WHERE type = 'table' AND sql LIKE "
                                  "'%AUTOINCREMENT%' AND name NOT IN (SELECT name FROM main.sqlite_sequence)"))
    out.run(std::string("INSERT INTO main.sqlite_sequence (name, seq) SELECT ?1, ") + theirs + " WHERE " + theirs +
                " > 0",
            {t});
}

std::string one_line(std::string s) {
  for (char& c : s)
    if (c == '\n' || c == '\r') c = ' ';
  return s;
}

}  // namespace

bool backup_has_table(Db& db, const std::string& table) {
  Stmt st(db, "SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name=?1");
  st.bind_all({table});
  st.first_row();
  return st.int64(0) != 0;
}

std::optional<std::string> verify_backup_tables(Db& source) {
  for (const char* table : kExpectedTables) {
    try {
      if (!backup_has_table(source, table)) return std::string(table);
    } catch (const DbError&) {
      return std::string(table);
    }
  }
  return std::nullopt;
}

void copy_into_live_database(Db& source, Db& live, const CopyPacing& pacing) {
  sqlite3_backup* b = sqlite3_backup_init(live.handle(), "main", source.handle(), "main");
  if (!b) throw CmdError("Backup restoration initialization failed: " + live.errmsg());

  // Busy steps are retried on our own schedule; the connection's own wait
  // would make each retry last seconds.
  sqlite3_busy_timeout(live.handle(), 0);
  int retries = 0;
  std::string failure;
  for (;;) {
    int rc = sqlite3_backup_step(b, pacing.pages_per_step);
    if (rc == SQLITE_DONE) break;
    if (rc == SQLITE_OK) {
      std::this_thread::sleep_for(pacing.pause);
      continue;
    }
    if (is_busy(rc)) {
      if (retries >= pacing.max_busy_retries) {
        failure =
            "Database is locked by another process (e.g., a DB browser). Please close other programs using the "
            "database and try again.";
        break;
      }
      ++retries;
      std::this_thread::sleep_for(pacing.busy_wait);
      continue;
    }
    failure = std::string("Restoration process failed: ") + sqlite3_errstr(rc);
    break;
  }
  // Finishing before the copy is done rolls back what it wrote, so the
  // live database keeps its previous content on every failure.
  int rc = sqlite3_backup_finish(b);
  sqlite3_busy_timeout(live.handle(), kBusyWaitMs);  // Db::open's, put back
  if (!failure.empty()) throw CmdError(failure);
  if (rc != SQLITE_OK) throw CmdError("Restoration process failed: " + live.errmsg());

  // The copied header carries the source's journal mode; the live file
  // always runs in WAL.
  try {
    Stmt st(live, "PRAGMA journal_mode = WAL");
    st.first_row();
  } catch (const DbError& e) {
    throw CmdError(std::string("Restoration process failed: ") + e.what());
  }
}

void build_clean_copy(const std::string& candidate_uri, int dest_fd, int page_size, const WriteBudget* budget) {
  Db out = Db::open(budget ? budget->uri(dest_fd) : fd_database_uri(dest_fd));
  // A file of our own that nobody else sees until it is complete: no
  // journal, no flushes; the rows keep whatever references they had.
  // (The default small page cache on purpose: full pages spill straight
  // to the file, where a cache of the whole copy costs far more to fill.)
  out.exec("PRAGMA foreign_keys = OFF; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
           "PRAGMA page_size = " + std::to_string(page_size));
  create_schema_tables(out);
  out.run("ATTACH DATABASE ?1 AS candidate", {candidate_uri});
  // Every page of the candidate is read once: mapped, not copied in.
  out.exec("PRAGMA candidate.mmap_size = 1099511627776");
  out.exec("BEGIN");
  for (const auto& t : names(out, "SELECT name FROM main.sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                  "'sqlite\\_%' ESCAPE '\\' ORDER BY rowid"))
    copy_rows(out, t);
  carry_sequences(out);
  // A lockout travels with the file (a desk whose clock ran ahead writes
  // one that ends centuries from now): none is taken in, so its
  // administrators can sign in.
  out.exec("UPDATE main.users SET failed_attempts = 0, lockout_until = 0 WHERE failed_attempts != 0 OR "
           "lockout_until != 0");
  out.exec("COMMIT");
  out.exec("DETACH DATABASE candidate");
  // The indexes once, over all the rows.
  create_schema_indexes(out);
}

namespace {

// "The chosen file cannot be imported: ", "The downloaded backup cannot be
// restored: ": how every refusal of a candidate begins.
std::string cannot(const CandidateWords& words) { return words.subject + " cannot be " + words.verb + ": "; }

// A candidate's fault in the words of the import or the restore.
std::string candidate_fault_text(const FileFault& fault, const CandidateWords& words) {
  const std::string in = "its table '" + fault.table + "' ";
  const std::string column = "column '" + fault.column + "'";
  switch (fault.kind) {
    case FileFault::Kind::MissingColumn:
      return words.subject + " is not a Kestrova database: " + in + "has no " + column + ".";
    case FileFault::Kind::NotUtf8:
      return cannot(words) + in + "holds text that is not valid UTF-8 in " + column + ".";
    case FileFault::Kind::WrongType:
      return cannot(words) + in + "holds a value of type " + fault.detail + " in " + column + ", which cannot hold it.";
    case FileFault::Kind::NoValue:
      return cannot(words) + in + "holds a row with no value in " + column + ".";
    case FileFault::Kind::NotFinite:
      return cannot(words) + in + "holds a number that is not finite in " + column + ".";
    case FileFault::Kind::NoRoom:
      return cannot(words) + in + "counts its ids up to " + fault.detail + ", which leaves no room for new rows.";
    case FileFault::Kind::BadHash:
      return cannot(words) + in + "holds a password hash in " + column + " that is not a bcrypt hash of cost " +
             std::to_string(kLowestBcryptCost) + " to " + std::to_string(kHighestBcryptCost) + ".";
    case FileFault::Kind::NoAdmin:
      return cannot(words) + "none of its users is an administrator, so nobody could manage the accounts afterwards.";
    case FileFault::Kind::InUse:
      return words.subject + " is in use by another program: close it and try again.";
    case FileFault::Kind::ReadOnly:
    case FileFault::Kind::CannotOpen:
      return words.subject + " cannot be read: " + one_line(fault.detail) + ".";
    default:
      return words.subject + " is damaged: " + one_line(fault.detail) + ".";
  }
}

}  // namespace

namespace {

// What the candidate's rows of our tables take: at least the bytes they
// hold (`least`: the clean copy holds each of them again), and about the
// pages they and their indexes fill (`about`: a file built with care
// holds them in about as many), with about the largest sort an index of
// them spills while it is built (`sort`: its keys, each with its length).
// Its other tables, the pickers' index among them when it is a copy of a
// live file, and its free pages are left behind.
struct RowsBytes {
  uint64_t least = 0;
  uint64_t about = 0;
  uint64_t sort = 0;
};

RowsBytes our_rows_bytes(Db& candidate) {
  nlohmann::json tables = nlohmann::json::array();
  for (const auto& [table, columns] : required_columns()) tables.push_back(table);
  // A table's own keys (sqlite_autoindex_*) are filled with its rows, not
  // sorted.
  Stmt st(candidate,
          "SELECT coalesce(sum(CASE WHEN name IN (SELECT value FROM json_each(?1)) THEN payload END), 0), "
          "coalesce(sum(pgsize), 0), "
          "coalesce(max(CASE WHEN name NOT IN (SELECT value FROM json_each(?1)) AND name NOT LIKE "
          "'sqlite\\_autoindex\\_%' ESCAPE '\\' THEN payload + 2 * ncell END), 0) "
          "FROM dbstat WHERE aggregate = 1 AND name IN "
          "(SELECT name FROM sqlite_master WHERE tbl_name IN (SELECT value FROM json_each(?1)))");
  st.bind(1, tables.dump());
  st.first_row();
  return {static_cast<uint64_t>(st.int64(0)), static_cast<uint64_t>(st.int64(1)), static_cast<uint64_t>(st.int64(2))};
}

}  // namespace

uint64_t clinic_peak(const ActRoom& room, uint64_t source, uint64_t build, uint64_t copy, uint64_t page_size) {
  uint64_t pages = (copy + page_size - 1) / page_size;
  return std::max(source + std::max(build, copy),
                  copy + room.growth(log_for_pages(pages, page_size), pages * page_size));
}

namespace {

int live_page_size(SharedDb& db) {
  auto lock = db.lock();
  Stmt st(lock.db(), "PRAGMA page_size");
  return st.step() ? static_cast<int>(st.int64(0)) : 4096;
}

}  // namespace

void replace_live_database(SharedDb& db, SessionMap* sessions, const fs::path& candidate,
                           const fs::path& scratch_dir, const CandidateWords& words, const CopyPacing& pacing) {
  // The act begins before anything of it is written.
  ActRoom room(db.path(), "the clinic");
  // A private copy of a file with its -wal or -journal is the act's first
  // write. The room named is the whole act's: the clinic is taken to be
  // as large as the file with its log folded in, its build holding the
  // copy and a sort as large again.
  auto room_for_private_copy = [&](const CandidateSizes& sizes) {
    const uint64_t page_size = static_cast<uint64_t>(live_page_size(db));
    uint64_t clinic = sizes.file + sizes.wal, held = sizes.private_copy();
    room.check(held, std::max(held, clinic_peak(room, clinic, 2 * clinic, clinic, page_size)));
  };
  std::optional<CandidateFile> source;
  try {
    source.emplace(candidate, scratch_dir, db.path(), room_for_private_copy);
  } catch (const NoRoom& e) {
    throw CmdError(no_room_text(words, e));
  } catch (const CandidateRefused& e) {
    switch (e.why) {
      case CandidateRefused::Why::NotRegular:
        throw CmdError(words.subject + " is not a regular file: " + e.what());
      case CandidateRefused::Why::LiveDatabase:
        throw CmdError("This is the clinic's own database file.");
      case CandidateRefused::Why::WalWithLinks:
        throw CmdError(words.subject +
                       " is a database in WAL mode with several names (hard links), so its -wal file cannot be "
                       "found. Choose the file itself, in the folder where its -wal file is.");
    }
  } catch (const DbError& e) {
    throw CmdError(words.open_failed + e.what());
  }
  replace_live_database(db, sessions, *source, scratch_dir, words, room, pacing);
}

std::string no_room_text(const CandidateWords& words, const NoRoom& e) {
  return cannot(words) + "the disk has no room for it (" + room_figures(e.free, e.needed) + ").";
}

void replace_live_database(SharedDb& db, SessionMap* sessions, CandidateFile& source,
                           const fs::path& scratch_dir, const CandidateWords& words, const ActRoom& room,
                           const CopyPacing& pacing) {
  if (auto missing = verify_backup_tables(source.db()))
    throw CmdError("Invalid backup file: missing expected table '" + *missing + "'. " + words.aborted);
  if (auto fault = find_shape_fault(source.db(), required_columns())) throw CmdError(candidate_fault_text(*fault, words));

  const int page_size = live_page_size(db);
  // Its room is reckoned before the clean copy is written, from what the
  // candidate's rows take: a clinic larger than the disk writes nothing.
  // Only what is sure refuses it here (the bytes the rows hold); the clean
  // copy then shows its exact size. A refusal here names the room of
  // pages as full as the candidate's, so that freeing it is enough.
  const uint64_t source_bytes = source.owned_bytes();
  uint64_t least = 0, about = 0;
  try {
    RowsBytes rows = our_rows_bytes(source.db());
    least = clinic_peak(room, source_bytes, rows.least, rows.least, page_size);
    about = std::max(least, clinic_peak(room, source_bytes, rows.about + rows.sort, rows.about, page_size));
  } catch (const DbError&) {
    // Unreadable pages: the checks below say what is wrong with the file.
  }
  try {
    room.check(least, about);
  } catch (const NoRoom& e) {
    throw CmdError(no_room_text(words, e));
  }
  // The clean copy has no name: an import or a restore cut off at any
  // moment leaves nothing of it behind.
  NewFile clean;
  try {
    clean = NewFile::scratch(scratch_dir);
  } catch (const std::system_error& e) {
    throw CmdError(std::string("Failed to create a temporary file: ") + e.code().message());
  }
  // The page check with the rows' and the accounts' and the clean copy each
  // read the whole candidate, on connections of their own: side by side,
  // the import waits for the longer of the two only. A damaged file is
  // refused whatever the copy made of it.
  std::optional<FileFault> fault;
  std::thread check([&fault, &source] {
    try {
      fault = find_page_fault(source.db());
      if (!fault) fault = find_row_fault(source.db(), column_rules());
      if (!fault) fault = find_account_fault(source.db());
    } catch (const DbError& e) {
      fault = read_fault(source.db(), e);
    } catch (const std::exception& e) {
      fault = FileFault{FileFault::Kind::CannotOpen, "", "", e.what()};  // no finding about the file
    }
  });
  std::string not_copied;
  bool disk_full = false;
  // The copy itself never takes the room the desk keeps (nor what the act
  // holds of the disk already): neither its pages nor the sorts its
  // indexes spill to files of their own while they are built.
  WriteBudget copy_room(room_left(room.free(), kDeskRoom + source_bytes), scratch_dir);
  try {
    build_clean_copy(source.uri(), clean.fd(), page_size, &copy_room);
  } catch (const DbError& e) {
    not_copied = e.what();
    disk_full = (e.code & 0xff) == SQLITE_FULL;
  } catch (const std::exception& e) {
    not_copied = e.what();
  }
  check.join();
  if (fault) throw CmdError(candidate_fault_text(*fault, words));
  if (disk_full) {
    // The copy came out larger than the disk leaves it, or something else
    // took the disk meanwhile: at least a copy larger than what was
    // written is needed, with its log and the file's growth, and room
    // beside it for an index's sort (no more than the rows written).
    uint64_t written = 0;
    if (struct stat st; ::fstat(clean.fd(), &st) == 0) written = static_cast<uint64_t>(st.st_size);
    uint64_t larger = written + page_size;
    uint64_t peak = std::max(about, clinic_peak(room, source_bytes, larger + written, larger, page_size));
    throw CmdError(no_room_text(words, NoRoom(room.what(), room.free(), room.needed(peak))));
  }
  if (!not_copied.empty()) throw CmdError(cannot(words) + not_copied);
  // Now reckoned from the copy itself, and the most its building held.
  uint64_t copy_bytes = 0;
  if (struct stat st; ::fstat(clean.fd(), &st) == 0) copy_bytes = static_cast<uint64_t>(st.st_size);
  try {
    room.check(clinic_peak(room, source_bytes, copy_room.most(), copy_bytes, page_size));
  } catch (const NoRoom& e) {
    throw CmdError(no_room_text(words, e));
  }
  source.close();

  Db copy;
  try {
    copy = Db::open(fd_database_uri(clean.fd(), "mode=ro"));
  } catch (const DbError& e) {
    throw CmdError(words.open_failed + e.what());
  }
  // Every page of the clean copy is read once, under the lock: mapped, not
  // copied in.
  ignore_failure<DbError>("the copy reads through read calls instead, only slower",
                          [&] { copy.exec("PRAGMA mmap_size = 1099511627776"); });
  // Its counters are those the live file gets: the candidate's, or its
  // largest ids where they are larger.
  std::optional<FileFault> no_room;
  try {
    no_room = find_counter_fault(copy);
  } catch (const DbError& e) {
    throw CmdError(cannot(words) + e.what());
  }
  if (no_room) throw CmdError(candidate_fault_text(*no_room, words));
  // The accounts the clinic brings are those of the copy: read before the
  // lock, so nothing can fail once the live file has changed.
  std::set<std::string> users;
  try {
    Stmt st(copy, "SELECT id FROM users");
    while (st.step()) users.insert(st.text(0));
  } catch (const DbError& e) {
    throw CmdError(cannot(words) + e.what());
  }
  // The clinic goes page by page through the log into the live file: room
  // for both, and the desk's beside them, is set aside before it begins,
  // so that folding the log in later never needs room it has not taken.
  int64_t pages = 0;
  try {
    pages = one_int(copy, "PRAGMA page_count");
  } catch (const DbError& e) {
    throw CmdError(cannot(words) + e.what());
  }
  std::optional<ClinicChange> change;
  {
    auto lock = db.lock();
    // The log the desk holds is folded in and emptied first, so the copy
    // writes it again from its start; taken or refused, it is emptied
    // again afterwards.
    give_log_back(db, lock.db());
    struct GiveBack {
      SharedDb& db;
      Db& writer;
      ~GiveBack() { give_log_back(db, writer); }
    } give_back{db, lock.db()};
    std::optional<RoomSetAside> set_aside;
    try {
      set_aside.emplace(db, lock.db(), pages * page_size, log_for_pages(pages, page_size), kDeskRoom, room.what(),
                        &room);
    } catch (const NoRoom& e) {
      throw CmdError(no_room_text(words, e));
    }
    // Begun once the lock is ours, so the change never waits for the
    // writer: a check made on the caller's own connection waits for the
    // change, and that connection may be the writer.
    change.emplace(sessions);
    copy_into_live_database(copy, lock.db(), pacing);
    set_aside->kept();
  }
  // Outside the database lock, as every holder of the session lock is; the
  // change is over once they are ended.
  if (sessions) sessions->end_sessions_outside(users);
}

}  // namespace kestrova
