// A thin layer over one SQLite connection: prepared statements with
// numbered parameters, strict column reads, and deferred transactions.
// Every failure throws DbError carrying the engine's own message, which the
// commands put after their own phrase ("Failed to insert owner: ..."), and
// its extended result code, which tells a broken constraint from a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrova {

// How long a connection waits for a file another connection holds.
inline constexpr int kBusyWaitMs = 5000;

struct DbError : std::runtime_error {
  explicit DbError(const std::string& what, int code = 1 /* SQLITE_ERROR */, int system_errno = 0)
      : std::runtime_error(what), code(code), system_errno(system_errno) {}
  int code;  // SQLite's extended result code
  // The system's errno of the engine's last failed call on the file; it
  // speaks of this failure only when `code` is a CANTOPEN or IOERR one.
  int system_errno;
  // A UNIQUE, PRIMARY KEY or FOREIGN KEY constraint refused the change:
  // the request clashes with what is stored, the installation is sound.
  bool is_conflict() const;
};

// The database layer's text for a query that needed a row and found none.
inline constexpr const char* kNoRowsText = "Query returned no rows";

// A value bound to a statement parameter.
struct Value {
  std::variant<std::nullptr_t, int64_t, double, std::string> v;
  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(int x) : v(int64_t{x}) {}
  Value(int64_t x) : v(x) {}
  Value(double x) : v(x) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(const std::optional<std::string>& s) {
    if (s) v = *s; else v = nullptr;
  }
  Value(const std::optional<int64_t>& x) {
    if (x) v = *x; else v = nullptr;
  }
};

class Db;

class Stmt {
 public:
  Stmt(Db& db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : db_(o.db_), st_(o.st_) { o.st_ = nullptr; }

  int param_count() const;
  void bind(int index, const Value& value);  // index counts from 1
  void bind_all(std::initializer_list<Value> values);
  void bind_all(const std::vector<Value>& values);

  // Steps once: true when a row is ready, false when the statement is done.
  bool step();
  // Runs to completion (for statements that answer no rows).
  void run();
  // Steps to the first row; throws DbError("Query returned no rows") when
  // there is none.
  void first_row();
  // Ready to step again from the start, its parameters kept (a statement
  // run many times with new parameters).
  void reset();

  int column_count() const;
  bool is_null(int col) const;
  // Strict reads: a NULL or a value of another storage class is an error.
  int64_t int64(int col) const;
  double real(int col) const;  // an INTEGER value reads as a number too
  std::string text(int col) const;
  // NULL reads as none; another non-text class is an error.
  std::optional<std::string> opt_text(int col) const;
  // Any value as text, as SQL's own functions read it ("" for NULL), valid
  // until the next step: for values the sqlite3 shell may have written
  // as numbers or bytes.
  std::string_view as_text(int col) const;

  sqlite3_stmt* handle() const { return st_; }

 private:
  void check_type(int col, int expected) const;
  Db& db_;
  sqlite3_stmt* st_ = nullptr;
};

class Db {
 public:
  // Opens read-write (creating the file), URI names allowed, multi-thread
  // mode, extended result codes, busy time-out 5 s, foreign keys on.
  static Db open(const std::filesystem::path& path);
  // Opens an existing file read-only, with the same settings.
  static Db open_read_only(const std::filesystem::path& path);
  Db() = default;
  ~Db();
  Db(Db&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* handle() const { return h_; }
  std::string errmsg() const;

  // One or more statements without parameters.
  void exec(std::string_view sql);
  // One statement with parameters; answers the number of rows changed.
  int64_t run(std::string_view sql, std::initializer_list<Value> params = {});
  int64_t run(std::string_view sql, const std::vector<Value>& params);
  int64_t changes() const;
  bool in_transaction() const;
  bool read_only() const;
  // The file of the main database ("" for one in memory).
  std::filesystem::path file() const;
  // The DbError for the connection's last failure (its message and code).
  DbError error() const;
  // Whether closing the connection folds the -wal into the file and
  // removes it (SQLite's default: on). Off while a file is not yet known
  // sound, so a refused start leaves the file and its -wal as they were.
  void checkpoint_on_close(bool on);

 private:
  explicit Db(sqlite3* h) : h_(h) {}
  static Db open_with(const std::filesystem::path& path, int flags);
  sqlite3* h_ = nullptr;
};

// Begins a transaction; rolls back unless commit() succeeded. On a writable
// connection it is "BEGIN IMMEDIATE" (the write lock is taken up front, so
// a busy database fails here rather than half-way); on a read-only one a
// deferred transaction (one snapshot for all its reads). Inside an open
// transaction it is a savepoint: its work joins the outer transaction when
// committed and is undone alone when not.
class Txn {
 public:
  explicit Txn(Db& db);
  ~Txn();
  void commit();
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

 private:
  Db& db_;
  bool nested_ = false;
  bool done_ = false;
};

// Column 0 of the first row of a statement that declares no parameters.
std::string query_single_text(Stmt& st);
// Column 0 of the first row as an integer; 0 when there is no row or it
// is NULL (a count, a max(), a state read).
int64_t one_int(Db& db, std::string_view sql, std::initializer_list<Value> params = {});

// `name` as an SQL identifier, in double quotes (a quote in it doubled), for
// table and column names read from a schema.
std::string quoted_identifier(const std::string& name);

}  // namespace kestrova
