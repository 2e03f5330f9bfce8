#include "core/db_check.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/fd_io.h"
#include "core/fd_vfs.h"
#include "core/leftovers.h"
#include "core/password.h"
#include "core/temp_dir.h"
#include "core/utf8.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnchanged = " Kestrova did not start and left the file unchanged.";

std::vector<std::string> table_names(Db& db) {
  std::vector<std::string> names;
  Stmt st(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name");
  while (st.step()) names.push_back(st.text(0));
  return names;
}

std::set<std::string> columns_of(Db& db, const std::string& table) {
  std::set<std::string> cols;
  Stmt st(db, "SELECT name FROM pragma_table_info(?1)");
  st.bind(1, table);
  while (st.step()) cols.insert(st.text(0));
  return cols;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

uint64_t size_or_zero(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Whether `file` (or, while it does not exist, the nearest folder above it
// that does) lies on a file system mounted read-only.
bool on_read_only_file_system(const fs::path& file) {
  if (file.empty()) return false;
  fs::path p = file;
  for (;;) {
    struct statvfs st;
    if (::statvfs(p.c_str(), &st) == 0) return (st.f_flag & ST_RDONLY) != 0;
    if (errno != ENOENT) return false;
    fs::path up = p.has_parent_path() ? p.parent_path() : fs::path(".");
    if (up == p) return false;
    p = up;
  }
}

// The system's reason for refusing to let this process write `file`, or
// `otherwise` when it names none.
std::string write_refusal(const fs::path& file, const std::string& otherwise) {
  if (!file.empty() && ::faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0) return std::strerror(errno);
  return otherwise;
}

std::optional<FileFault> access_fault_of(const fs::path& file, const DbError& e) {
  using Kind = FileFault::Kind;
  int primary = e.code & 0xff;
  switch (primary) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return FileFault{Kind::InUse, "", "", e.what()};
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR:
    case SQLITE_PERM:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_NOLFS:
    case SQLITE_AUTH:
    case SQLITE_PROTOCOL:
      break;
    default:
      return std::nullopt;
  }
  // The errno speaks of this failure only for these two.
  int err = primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR ? e.system_errno : 0;
  if (err == EROFS || on_read_only_file_system(file)) return FileFault{Kind::ReadOnly, "", "", std::strerror(EROFS)};
  if (primary == SQLITE_READONLY) return FileFault{Kind::CannotOpen, "", "", write_refusal(file, e.what())};
  return FileFault{Kind::CannotOpen, "", "", err ? std::strerror(err) : e.what()};
}

// A check reads every page once: through a memory map it spares a read
// call and a cache copy per page, about a third of its time.
struct MappedReads {
  Db& db;
  explicit MappedReads(Db& d) : db(d) {
    ignore_failure<DbError>("the check reads through read calls instead, only slower",
                            [&] { db.exec("PRAGMA mmap_size = 1099511627776"); });
  }
  ~MappedReads() {
    ignore_failure<DbError>("the map only speeds reading; the check's answer stands",
                            [&] { db.exec("PRAGMA mmap_size = 0"); });
  }
};

const char* storage_class(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

// The fault of one value, if any.
std::optional<FileFault::Kind> value_fault(sqlite3_stmt* st, int col, const ColumnRule& rule) {
  int type = sqlite3_column_type(st, col);
  if (type == SQLITE_NULL) return rule.not_null ? std::optional(FileFault::Kind::NoValue) : std::nullopt;
  switch (rule.kind) {
    case ColumnRule::Kind::Integer:
      if (type != SQLITE_INTEGER) return FileFault::Kind::WrongType;
      return std::nullopt;
    case ColumnRule::Kind::Real:
      if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return FileFault::Kind::WrongType;
      // No JSON number and no amount on a page stands for an infinity.
      if (type == SQLITE_FLOAT && !std::isfinite(sqlite3_column_double(st, col))) return FileFault::Kind::NotFinite;
      return std::nullopt;
    case ColumnRule::Kind::Text: {
      if (type != SQLITE_TEXT) return FileFault::Kind::WrongType;
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      size_t n = static_cast<size_t>(sqlite3_column_bytes(st, col));
      if (n == 0 && rule.key) return FileFault::Kind::NoValue;
      if (!is_valid_utf8(std::string_view(p ? p : "", n))) return FileFault::Kind::NotUtf8;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

[[noreturn]] void refuse_not_regular(const fs::path& p) {
  throw CandidateRefused(CandidateRefused::Why::NotRegular, p.string());
}

// Bytes 18 and 19 of the header say 2 for a database in WAL mode.
bool in_wal_mode(int fd) {
  unsigned char header[20];
  return ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
         std::memcmp(header, "SQLite format 3", 16) == 0 && (header[18] == 2 || header[19] == 2);
}

// The whole of the open file `in` into a new file `to`.
void copy_out(int in, const fs::path& to) {
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) throw DbError(std::string("cannot make a private copy: ") + std::strerror(errno));
  bool copied = copy_all(in, out);
  int err = errno;
  ::close(out);
  if (!copied) throw DbError(std::string("cannot make a private copy: ") + std::strerror(err));
}

}  // namespace

std::string file_uri(const fs::path& path, const std::string& query) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  static const char* hex = "0123456789ABCDEF";
  std::string uri = "file:";
  for (unsigned char c : abs.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += hex[c >> 4];
      uri += hex[c & 15];
    }
  }
  return query.empty() ? uri : uri + "?" + query;
}

std::optional<FileFault> access_fault(Db& db, const DbError& e) { return access_fault_of(db.file(), e); }

FileFault read_fault(Db& db, const DbError& e, FileFault::Kind finding) {
  if (auto access = access_fault(db, e)) return *access;
  return FileFault{finding, "", "", e.what()};
}

std::optional<FileFault> find_write_fault(Db& db) {
  if (!db.read_only()) return std::nullopt;
  fs::path file = db.file();
  if (on_read_only_file_system(file)) return FileFault{FileFault::Kind::ReadOnly, "", "", std::strerror(EROFS)};
  return FileFault{FileFault::Kind::CannotOpen, "", "", write_refusal(file, "it opens for reading only")};
}

FileFault open_fault(const fs::path& file, const DbError& e) {
  // Opening reads nothing of the content, so whatever failed is access.
  return access_fault_of(file, e).value_or(FileFault{FileFault::Kind::CannotOpen, "", "", e.what()});
}

std::optional<FileFault> find_shape_fault(Db& db, const RequiredColumns& required) {
  std::vector<std::string> tables;
  try {
    tables = table_names(db);
  } catch (const DbError& e) {
    // Not a database at all, or one whose schema cannot be read; or a file
    // that could not be read at all.
    return read_fault(db, e, FileFault::Kind::Unreadable);
  }
  bool ours = false;
  for (const auto& t : tables) ours = ours || required.count(t) > 0;
  if (!tables.empty() && !ours) {
    std::string some;
    for (size_t i = 0; i < tables.size() && i < 3; ++i) some += (i ? ", " : "") + tables[i];
    if (tables.size() > 3) some += ", ...";
    return FileFault{FileFault::Kind::Foreign, "", "", some};
  }
  for (const auto& t : tables) {
    auto want = required.find(t);
    if (want == required.end()) continue;
    std::set<std::string> have;
    try {
      have = columns_of(db, t);
    } catch (const DbError& e) {
      return read_fault(db, e, FileFault::Kind::Unreadable);
    }
    for (const auto& col : want->second)
      if (!have.count(col)) return FileFault{FileFault::Kind::MissingColumn, t, col, ""};
  }
  return std::nullopt;
}

std::optional<FileFault> find_page_fault(Db& db) {
  MappedReads mapped(db);
  std::optional<FileFault> fault;
  try {
    Stmt st(db, "PRAGMA quick_check(1)");
    st.first_row();
    std::string result = st.text(0);
    if (result != "ok") fault = FileFault{FileFault::Kind::Damaged, "", "", result};
  } catch (const DbError& e) {
    fault = read_fault(db, e);
  }
  return fault;
}

std::optional<FileFault> find_row_fault(Db& db, const ColumnRules& rules) {
  MappedReads mapped(db);
  for (const auto& [table, all_rules] : rules) {
    // The columns both have; a table the file lacks has no rows to check.
    std::set<std::string> theirs = columns_of(db, table);
    std::vector<const ColumnRule*> checked;
    std::string list;
    for (const auto& rule : all_rules) {
      if (!theirs.count(rule.name)) continue;
      checked.push_back(&rule);
      list += (list.empty() ? "" : ", ") + quoted_identifier(rule.name);
    }
    if (checked.empty()) continue;
    Stmt st(db, "SELECT " + list + " FROM " + quoted_identifier(table));
    while (st.step())
      for (size_t i = 0; i < checked.size(); ++i)
        if (auto kind = value_fault(st.handle(), static_cast<int>(i), *checked[i]))
          return FileFault{*kind, table, checked[i]->name,
                           storage_class(sqlite3_column_type(st.handle(), static_cast<int>(i)))};
  }
  return std::nullopt;
}

std::optional<FileFault> find_account_fault(Db& db) {
  Stmt hashes(db, "SELECT hashed_pw FROM users");
  while (hashes.step())
    if (!is_usable_password_hash(hashes.text(0))) return FileFault{FileFault::Kind::BadHash, "users", "hashed_pw", ""};
  Stmt admins(db, "SELECT COUNT(*), COALESCE(SUM(role = 'admin'), 0) FROM users");
  admins.first_row();
  if (admins.int64(0) > 0 && admins.int64(1) == 0) return FileFault{FileFault::Kind::NoAdmin, "users", "role", ""};
  return std::nullopt;
}

std::optional<FileFault> find_counter_fault(Db& db) {
  // sqlite_sequence is there only once a table counts its ids.
  Stmt has(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_sequence'");
  has.first_row();
  if (has.int64(0) == 0) return std::nullopt;
  Stmt st(db, "SELECT name, seq FROM sqlite_sequence WHERE typeof(seq) = 'integer' AND seq > ?1 ORDER BY name LIMIT 1");
  st.bind(1, INT64_MAX - kLeastIdRoom);
  if (!st.step()) return std::nullopt;
  return FileFault{FileFault::Kind::NoRoom, st.text(0), "id", std::to_string(st.int64(1))};
}

CandidateFile::CandidateFile(int fd) {
  // No WAL travels with such a file. (A file that is no database at all
  // keeps its bytes, and the checks refuse it.)
  set_rollback_header(fd);
  uri_ = fd_database_uri(fd, "mode=ro&immutable=1");
  db_ = Db::open(uri_);
}

CandidateFile::CandidateFile(NewFile file) : CandidateFile(file.fd()) { owned_ = std::move(file); }

uint64_t CandidateSizes::private_copy() const {
  // The -wal's index: 8 bytes a frame (of at least 512 + 24 bytes), in
  // blocks of 32 KiB.
  uint64_t wal_index = wal / 64 + (uint64_t{64} << 10);
  return file + 2 * journal + 2 * wal + (wal > 0 ? wal_index : 0);
}

uint64_t CandidateFile::owned_bytes() const {
  if (!private_dir_.empty()) return size_or_zero(private_file());
  struct stat st;
  return owned_.is_open() && ::fstat(owned_.fd(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

fs::path CandidateFile::private_file() const { return private_dir_ / "candidate.db"; }

CandidateFile::CandidateFile(const fs::path& file, const fs::path& scratch_dir, const fs::path& live,
                             const PrivateCopyCheck& check) {
  // Opened the way an attachment's source is, before SQLite sees the name:
  // a FIFO or a device is refused at once instead of holding the open.
  SourceFile opened(file);
  if (opened.state() == SourceFile::State::NotRegular) refuse_not_regular(file);
  // SQLite's own words for a file it cannot open.
  if (opened.state() != SourceFile::State::Open) throw DbError(sqlite3_errstr(SQLITE_CANTOPEN));
  if (!live.empty() && opened.same_file_as(live))
    throw CandidateRefused(CandidateRefused::Why::LiveDatabase, file.string());

  // SQLite looks for a -wal and a -journal beside the name it opens: the
  // name the path finally resolves to, where the program that wrote the
  // file left them (a link's own folder holds none).
  char resolved[PATH_MAX];
  if (!::realpath(file.c_str(), resolved)) throw DbError(sqlite3_errstr(SQLITE_CANTOPEN));
  fs::path real = resolved;
  if (!opened.same_file_as(real)) throw DbError("the file was replaced while it was being opened");
  // A WAL-mode file's other hard links have no -wal beside them, and any
  // of them may be the one SQLite wrote through: its committed rows could
  // be missing without a sign.
  if (opened.status().st_nlink > 1 && in_wal_mode(opened.fd()))
    throw CandidateRefused(CandidateRefused::Why::WalWithLinks, real.string());

  // Opened as it is only when nothing beside it could hold committed
  // content: "immutable" then reads the file alone and creates no -wal or
  // -shm next to it. A -wal or a hot -journal is honoured on a private
  // copy instead, which is ours to settle.
  fs::path source = real;
  if (present(real.string() + "-wal") || present(real.string() + "-journal")) {
    if (check)
      check({static_cast<uint64_t>(opened.status().st_size), size_or_zero(real.string() + "-wal"),
             size_or_zero(real.string() + "-journal")});
    auto made = make_private_folder(scratch_dir, kCandidateCopyPrefix);
    if (!made) throw DbError("cannot make a private copy: " + made.error);
    private_dir_ = *made;
    // Held while it exists, so a start of another process on the same
    // folder never takes it for the leftover of a cut-off import.
    private_hold_ = hold_folder_for_work(private_dir_);
    source = private_file();
    try {
      copy_out(opened.fd(), source);
      for (const char* suffix : {"-wal", "-journal"}) {
        fs::path from = real.string() + suffix;
        if (!present(from)) continue;
        SourceFile companion(from);
        if (companion.state() == SourceFile::State::NotRegular) refuse_not_regular(from);
        if (companion.state() != SourceFile::State::Open)
          throw DbError(from.string() + ": " + std::strerror(companion.error()));
        copy_out(companion.fd(), source.string() + suffix);
      }
      // Reading it read-write settles the copy: a hot journal is rolled
      // back, the WAL's commits are checkpointed in and the WAL removed.
      Db settle = Db::open(file_uri(source, "mode=rw"));
      Stmt st(settle, "PRAGMA journal_mode = DELETE");
      st.step();
    } catch (...) {
      close();
      throw;
    }
  }
  uri_ = file_uri(source, "mode=ro&immutable=1");
  try {
    db_ = Db::open(uri_);
  } catch (...) {
    close();
    throw;
  }
}

CandidateFile::~CandidateFile() { close(); }

void CandidateFile::close() {
  db_ = Db();
  owned_ = NewFile();
  if (private_dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(private_dir_, ec);
  private_dir_.clear();
  if (private_hold_ >= 0) ::close(private_hold_);
  private_hold_ = -1;
}

std::string startup_fault_cause(const FileFault& fault, const fs::path& file) {
  const std::string named = "The database file " + file.string();
  switch (fault.kind) {
    case FileFault::Kind::Foreign:
      return "The file " + file.string() + " is not a Kestrova database: it holds the tables of another program (" +
             fault.detail + ").";
    case FileFault::Kind::MissingColumn:
      return named + " cannot be used: its table '" + fault.table + "' has no column '" + fault.column + "'.";
    case FileFault::Kind::InUse:
      return named + " is in use by another program: close it and start Kestrova again.";
    case FileFault::Kind::ReadOnly:
      return named + " is on a read-only file system, so nothing can be saved in it.";
    case FileFault::Kind::CannotOpen:
      return "Failed to open database: " + file.string() + ": " + fault.detail + ".";
    default:
      return named + " is damaged (" + fault.detail + ").";
  }
}

std::string startup_fault_text(const FileFault& fault, const fs::path& file, const fs::path& backups) {
  std::string text = startup_fault_cause(fault, file) + kUnchanged;
  switch (fault.kind) {
    case FileFault::Kind::Foreign:
    case FileFault::Kind::MissingColumn:
    case FileFault::Kind::InUse:
    case FileFault::Kind::CannotOpen:
      return text;
    case FileFault::Kind::ReadOnly:
      // The kernel does this to a disk that fails.
      return text + " Start it again once the file system is writable; a disk the system switched to read-only may "
                    "be failing.";
    default:
      return text + " Restore a copy from the backups folder " + backups.string() + ".";
  }
}

void check_database_shape(Db& db, const fs::path& file, const fs::path& backups, const RequiredColumns& required) {
  if (auto fault = find_shape_fault(db, required)) throw CmdError(startup_fault_text(*fault, file, backups));
}

void check_database_pages(Db& db, const fs::path& file, const fs::path& backups) {
  if (auto fault = find_page_fault(db)) throw CmdError(startup_fault_text(*fault, file, backups));
}

}  // namespace kestrova
