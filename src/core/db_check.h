// The one check of a database file that comes from outside the running
// program: start-up's own kestrova.db, a file chosen for import, a backup
// brought back from the cloud. The file is read without being changed, it
// must hold our tables with every column we read, and its pages must be
// sound. What is found is reported as a fault; each caller words it for
// its own user. A file is called damaged only when a check found its shape
// or its pages so; one the engine could not read or write for another
// reason (another program holds it locked, its file system is mounted
// read-only, the system refused it) is reported as such, one rule for
// every caller.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/db.h"
#include "core/new_file.h"

namespace kestrova {

// Table -> the columns its readers need, for a file of any earlier version
// (the columns that migrations add are not among them).
using RequiredColumns = std::map<std::string, std::set<std::string>>;

// What one of our columns can hold, as its readers read it.
struct ColumnRule {
  enum class Kind { Integer, Real, Text };
  std::string name;
  Kind kind;
  bool not_null = false;  // NULL is refused
  bool key = false;       // a primary, foreign or unique key: the empty text is refused too
};
// Table -> its columns' rules.
using ColumnRules = std::map<std::string, std::vector<ColumnRule>>;

struct FileFault {
  enum class Kind {
    Unreadable,     // not a database, or its schema cannot be read (detail)
    Foreign,        // none of its tables is ours (detail: some of their names)
    MissingColumn,  // table lacks column
    Damaged,        // quick_check's finding or failure (detail)
    NotUtf8,        // a text in table.column is not UTF-8
    WrongType,      // a value in table.column of another storage class (detail: it, e.g. "text")
    NotFinite,      // a number in table.column that is infinite
    NoValue,        // a NULL in table.column, or an empty key
    BadHash,        // a password hash in table.column is not bcrypt of an allowed cost
    NoAdmin,        // users has rows but none of role admin
    NoRoom,         // table counts its ids (AUTOINCREMENT) up to detail, too near the largest there is
    // Nothing is known of the content: the file could not be read or written.
    InUse,       // another program holds it locked
    ReadOnly,    // its file system is mounted read-only
    CannotOpen,  // the system refused it otherwise (detail: the system's reason)
  };
  Kind kind;
  std::string table, column, detail;
};

// Whether a failure of the engine on `db` says nothing of the file's
// content: a lock held by another program (busy, locked), a read-only file
// system, or the system's refusal (cannot open, an I/O error, no room, no
// permission). None when it is the engine's finding about the file itself
// (malformed, not a database, a schema it cannot read).
std::optional<FileFault> access_fault(Db& db, const DbError& e);
// The fault a failed read of `db` shows: its access_fault, else `finding`.
FileFault read_fault(Db& db, const DbError& e, FileFault::Kind finding = FileFault::Kind::Damaged);
// For a connection opened read-write on an existing file: none when it may
// write, else why it came back read-only (ReadOnly, or CannotOpen with the
// system's reason for refusing to write, "Permission denied" say).
std::optional<FileFault> find_write_fault(Db& db);
// For a failure to open `file` at all.
FileFault open_fault(const std::filesystem::path& file, const DbError& e);

// Whether the tables of `db` that we know hold every required column. An
// empty file passes; so does one that lacks a whole table (it is made by
// start-up's schema).
std::optional<FileFault> find_shape_fault(Db& db, const RequiredColumns& required);

// PRAGMA quick_check over every page.
std::optional<FileFault> find_page_fault(Db& db);

// Whether every row of our tables in `db` fits the rules of the columns
// both have: NULL only where allowed, integers in INTEGER columns, finite
// numbers in REAL ones, UTF-8 text in TEXT ones, no empty key. (A NaN
// reads as NULL.) Throws DbError when the rows cannot be read.
std::optional<FileFault> find_row_fault(Db& db, const ColumnRules& rules);

// Whether the accounts of `db` can be used: every password hash one that
// sign-in verifies (is_usable_password_hash), and, when there are
// users at all, one of them an administrator (else nobody could ever
// manage accounts again). Throws DbError when they cannot be read.
std::optional<FileFault> find_account_fault(Db& db);

// Whether every table of `db` that counts its ids (AUTOINCREMENT) leaves
// room for new rows: a counter within kLeastIdRoom of the largest id there
// is would fail every insert soon ("database or disk is full"), the audit
// row of each write among them. Throws DbError when it cannot be read.
inline constexpr int64_t kLeastIdRoom = int64_t{1} << 32;
std::optional<FileFault> find_counter_fault(Db& db);

// Why a file from outside is not read at all.
struct CandidateRefused : std::runtime_error {
  enum class Why {
    NotRegular,    // detail: the path that is not a regular file (the file, or its -wal or -journal)
    LiveDatabase,  // the running program's own database, under whatever name
    WalWithLinks,  // a WAL-mode file with several hard links: its -wal may be beside any of them
  };
  CandidateRefused(Why w, const std::string& detail) : std::runtime_error(detail), why(w) {}
  Why why;
};

// The private copy's folder in `scratch_dir` is named with this prefix.
inline constexpr const char* kCandidateCopyPrefix = ".candidate-";

// A file from outside and its companions, in bytes.
struct CandidateSizes {
  uint64_t file = 0;
  uint64_t wal = 0;
  uint64_t journal = 0;
  // The most its private copy holds at once: the three copied, and
  // settling them (a -wal folded into the file while its copy is still
  // there, with the -wal's index; a -journal rolled back into it).
  uint64_t private_copy() const;
};
// Looks, before anything of a private copy is written, whether the disk
// may take it; throws (NoRoom, say) to refuse it.
using PrivateCopyCheck = std::function<void(const CandidateSizes&)>;

// A file from outside, opened for reading only and changed in no way: its
// bytes and those of its -wal and -journal stay as they were, and nothing
// is left beside it. The file is opened without waiting and must be a
// regular file once links are followed; its -wal and -journal are those
// beside the file the path finally names, and committed content still in
// its -wal counts (a copy of the file with its companions is made in
// `scratch_dir` and read instead).
class CandidateFile {
 public:
  // Throws CandidateRefused (`live`, when given, is refused under any
  // name), or DbError with the engine's message (a missing file included),
  // or what `check` throws before a private copy is made.
  CandidateFile(const std::filesystem::path& file, const std::filesystem::path& scratch_dir,
                const std::filesystem::path& live = {}, const PrivateCopyCheck& check = {});
  // A file of our own with no name (a decrypted backup), read through its
  // descriptor `fd`, which stays open meanwhile. It has no companions; a
  // header that says WAL is set to rollback mode first. Throws DbError.
  explicit CandidateFile(int fd);
  // The same, owning `file`: close() gives its room on the disk back.
  explicit CandidateFile(NewFile file);
  ~CandidateFile();
  CandidateFile(const CandidateFile&) = delete;
  CandidateFile& operator=(const CandidateFile&) = delete;

  Db& db() { return db_; }
  // The URI under which another connection may open or attach the same
  // content read-only.
  const std::string& uri() const { return uri_; }
  // Closes the connection and removes the private copy, if one was made,
  // or the file it owns.
  void close();
  // The bytes of the file it owns or of its private copy: 0 when it has
  // neither.
  uint64_t owned_bytes() const;

 private:
  std::filesystem::path private_file() const;

  NewFile owned_;
  std::filesystem::path private_dir_;
  int private_hold_ = -1;  // the private folder, held while it exists
  std::string uri_;
  Db db_;
};

// A path as a file: URI (reserved characters percent-encoded) with
// `query` appended after "?" when not empty.
std::string file_uri(const std::filesystem::path& path, const std::string& query);

// Start-up's wording of a fault of its own file, naming the file: a
// damaged one (Unreadable, Damaged) names the backups folder to restore
// from; one in use, on a read-only file system or refused by the system
// says so and what to do, and offers no restore. Start-up then ends and
// leaves the file as it was, which the text says.
std::string startup_fault_text(const FileFault& fault, const std::filesystem::path& file,
                               const std::filesystem::path& backups);
// The same without the closing sentence, for a fault met once start-up
// has written to the file.
std::string startup_fault_cause(const FileFault& fault, const std::filesystem::path& file);
// They throw CmdError with startup_fault_text.
void check_database_shape(Db& db, const std::filesystem::path& file, const std::filesystem::path& backups,
                          const RequiredColumns& required);
void check_database_pages(Db& db, const std::filesystem::path& file, const std::filesystem::path& backups);

}  // namespace kestrova
