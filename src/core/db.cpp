/*
 * Wraps SQLite's C interface and turns its error codes into DbError. Db owns the connection, Stmt
 * owns one prepared statement, and Txn brackets work that is undone unless committed. A statement
 * is prepared, bound, stepped and then read by column, and the reads hold only while step() has a
 * row ready. Stmt and Txn keep a reference to their Db, so it must outlive them and stay where it
 * is. Error details come from the connection's last failure, so they are collected before further
 * calls can replace them.
 */
#include "core/db.h"

#include <sqlite3.h>

#include <string>

#include "core/search_words.h"

namespace kestrova {

namespace {

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
    default: return "Null";
  }
}

}  // namespace

Stmt::Stmt(Db& db, std::string_view sql) : db_(db) {
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &st_, &tail);
  if (rc != SQLITE_OK) {
    // The destructor does not run when a constructor throws, so the statement is finalized here,
    // after the error has been copied.
    DbError err = db.error();
    sqlite3_finalize(st_);
    st_ = nullptr;
    throw err;
  }
  // Blank or comment-only SQL prepares without an error but yields no statement.
  if (st_ == nullptr) throw DbError("empty statement");
}

Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

int Stmt::param_count() const { return sqlite3_bind_parameter_count(st_); }

void Stmt::bind(int index, const Value& value) {
  int rc = SQLITE_OK;
  if (index < 1 || index > param_count())
    throw DbError("Invalid parameter index: " + std::to_string(index));
  if (std::holds_alternative<std::nullptr_t>(value.v)) {
    rc = sqlite3_bind_null(st_, index);
  } else if (auto* i = std::get_if<int64_t>(&value.v)) {
    rc = sqlite3_bind_int64(st_, index, *i);
  } else if (auto* d = std::get_if<double>(&value.v)) {
    rc = sqlite3_bind_double(st_, index, *d);
  } else {
    const auto& s = std::get<std::string>(value.v);
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the Value may be a temporary that is
    // gone before the first step.
    rc = sqlite3_bind_text64(st_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) throw db_.error();
}

// SQLite's count is the highest parameter number, not the number of uses: "a = ?1 OR b = ?1" needs
// one value.
void Stmt::bind_all(std::initializer_list<Value> values) {
  if (static_cast<int>(values.size()) != param_count())
    throw DbError("Wrong number of parameters passed to query. Got " + std::to_string(values.size()) +
                  ", needed " + std::to_string(param_count()));
  int i = 1;
  for (const auto& v : values) bind(i++, v);
}

void Stmt::bind_all(const std::vector<Value>& values) {
  if (static_cast<int>(values.size()) != param_count())
    throw DbError("Wrong number of parameters passed to query. Got " + std::to_string(values.size()) +
                  ", needed " + std::to_string(param_count()));
  int i = 1;
  for (const auto& v : values) bind(i++, v);
}

bool Stmt::step() {
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw db_.error();
}

void Stmt::run() {
  while (step()) {
  }
}

void Stmt::first_row() {
  if (!step()) throw DbError(kNoRowsText);
}

// The ignored result only repeats a failure of the last step, which step() has already thrown.
void Stmt::reset() { sqlite3_reset(st_); }

int Stmt::column_count() const { return sqlite3_column_count(st_); }

bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

void Stmt::check_type(int col, int expected) const {
  // Checked first because SQLite leaves reads of a column out of range undefined.
  if (col < 0 || col >= column_count()) throw DbError("Invalid column index: " + std::to_string(col));
  int t = sqlite3_column_type(st_, col);
  if (t != expected) {
    const char* name = sqlite3_column_name(st_, col);
    throw DbError(std::string("Invalid column type ") + type_name(t) + " at index: " + std::to_string(col) +
                  ", name: " + (name ? name : ""));
  }
}

int64_t Stmt::int64(int col) const {
  check_type(col, SQLITE_INTEGER);
  return sqlite3_column_int64(st_, col);
}

double Stmt::real(int col) const {
  // A bad index skips this branch and gets its error from check_type below.
  if (col >= 0 && col < column_count() && sqlite3_column_type(st_, col) == SQLITE_INTEGER)
    return static_cast<double>(sqlite3_column_int64(st_, col));
  check_type(col, SQLITE_FLOAT);
  return sqlite3_column_double(st_, col);
}

std::string Stmt::text(int col) const {
  check_type(col, SQLITE_TEXT);
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  // The length is asked for after sqlite3_column_text, so it counts the bytes of the UTF-8 form;
  // passing it keeps embedded zero bytes.
  return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st_, col)));
}

std::optional<std::string> Stmt::opt_text(int col) const {
  // The range test keeps a bad index from passing as NULL; it reaches text() and throws.
  if (col >= 0 && col < column_count() && is_null(col)) return std::nullopt;
  return text(col);
}

// May convert the value in place, after which SQLite no longer defines the column's type. Call
// is_null() or a strict read on the same column before this, not after.
std::string_view Stmt::as_text(int col) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string_view();
}

Db Db::open(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

Db Db::open_read_only(const std::filesystem::path& path) {
  return open_with(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
}

namespace {

// Once, before the engine starts: without the allocation statistics every
// allocation in every connection would take one process-wide mutex, and
// readers on several threads would queue on it.
void configure_engine() {
  // A function-local static is initialised once even when several threads open connections
  // together; the others wait for it.
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);  // refused (harmlessly) once the engine has started
    // Every connection of this program speaks the pickers' search rule.
    register_search_words();
    return true;
  }();
  (void)configured;
}

}  // namespace

Db Db::open_with(const std::filesystem::path& path, int flags) {
  configure_engine();
  sqlite3* h = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &h, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and the message lives in it, so
    // it is copied before the close. The handle is null when there was no memory for one; closing
    // null does nothing.
    std::string msg = h ? sqlite3_errmsg(h) : sqlite3_errstr(rc);
    int code = h ? sqlite3_extended_errcode(h) : rc;
    int sys = h ? sqlite3_system_errno(h) : 0;
    sqlite3_close(h);
    throw DbError(msg, code, sys);
  }
  sqlite3_extended_result_codes(h, 1);
  sqlite3_busy_timeout(h, kBusyWaitMs);
  Db db(h);
  db.exec("PRAGMA foreign_keys = ON");
  return db;
}

Db::~Db() {
  // Unlike sqlite3_close, the v2 call accepts statements that are still open and puts off the real
  // close until they are finalized.
  if (h_) sqlite3_close_v2(h_);
}

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    if (h_) sqlite3_close_v2(h_);
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

std::string Db::errmsg() const { return h_ ? sqlite3_errmsg(h_) : "database is not open"; }

void Db::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  std::string s(sql);
  char* err = nullptr;
  if (int rc = sqlite3_exec(h_, s.c_str(), nullptr, nullptr, &err); rc != SQLITE_OK) {
    std::string msg = err ? err : errmsg();
    sqlite3_free(err);
    // Statements ahead of the failing one have already run; only a surrounding transaction can
    // undo them.
    throw DbError(msg, h_ ? sqlite3_extended_errcode(h_) : rc, h_ ? sqlite3_system_errno(h_) : 0);
  }
}

int64_t Db::run(std::string_view sql, std::initializer_list<Value> params) {
  Stmt st(*this, sql);
  st.bind_all(params);
  st.run();
  return changes();
}

int64_t Db::run(std::string_view sql, const std::vector<Value>& params) {
  Stmt st(*this, sql);
  st.bind_all(params);
  st.run();
  return changes();
}

// Counts the rows of the latest INSERT, UPDATE or DELETE, without those changed by triggers or
// foreign key actions. Other statements, such as CREATE TABLE, leave the earlier count standing.
int64_t Db::changes() const { return sqlite3_changes64(h_); }
bool Db::in_transaction() const { return h_ && sqlite3_get_autocommit(h_) == 0; }
bool Db::read_only() const { return h_ && sqlite3_db_readonly(h_, "main") == 1; }

std::filesystem::path Db::file() const {
  const char* name = h_ ? sqlite3_db_filename(h_, "main") : nullptr;
  return name ? name : "";
}

DbError Db::error() const {
  if (!h_) return DbError("database is not open", SQLITE_MISUSE);
  return DbError(sqlite3_errmsg(h_), sqlite3_extended_errcode(h_), sqlite3_system_errno(h_));
}

void Db::checkpoint_on_close(bool on) {
  // SQLite's switch is worded the other way round, "no checkpoint on close", so on passes 0.
  if (h_) sqlite3_db_config(h_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, on ? 0 : 1, nullptr);
}

// Needs the extended code: UNIQUE is 2067 (19 | 8 << 8), while a plain SQLITE_CONSTRAINT, 19,
// matches nothing here. NOT NULL and CHECK failures do not count as conflicts.
bool DbError::is_conflict() const {
  return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY ||
         code == SQLITE_CONSTRAINT_FOREIGNKEY || code == SQLITE_CONSTRAINT_ROWID;
}

// One name serves every nesting level: a savepoint name may repeat, and
// RELEASE / ROLLBACK TO act on the innermost one of that name.
Txn::Txn(Db& db) : db_(db), nested_(db.in_transaction()) {
  // SQLite refuses BEGIN inside an open transaction, so nesting is tested first. nested_ then
  // stays fixed, so that the end matches the beginning.
  db_.exec(nested_ ? "SAVEPOINT txn" : db_.read_only() ? "BEGIN DEFERRED" : "BEGIN IMMEDIATE");
}

Txn::~Txn() {
  // SQLite may have rolled back by itself, after a full disk for instance, and then there is
  // nothing left to end.
  if (done_ || !db_.in_transaction()) return;
  try {
    // ROLLBACK TO undoes the work but keeps the savepoint open; RELEASE removes it, so the name
    // refers to the enclosing level again.
    db_.exec(nested_ ? "ROLLBACK TO txn; RELEASE txn" : "ROLLBACK");
  } catch (...) {
    // A destructor must not throw: it may run while another exception unwinds.
  }
}

void Txn::commit() {
  db_.exec(nested_ ? "RELEASE txn" : "COMMIT");
  // Set only after the statement succeeded: a COMMIT that throws leaves the rollback to the
  // destructor.
  done_ = true;
}

int64_t one_int(Db& db, std::string_view sql, std::initializer_list<Value> params) {
  Stmt st(db, sql);
  st.bind_all(params);
  // The read is strict, so a text or real value in column 0 throws rather than counting as 0.
  return st.step() && !st.is_null(0) ? st.int64(0) : 0;
}

std::string query_single_text(Stmt& st) {
  // SQLite would run unbound parameters as NULL without complaint, so a statement that has some is
  // refused.
  if (st.param_count() != 0)
    throw DbError("Wrong number of parameters passed to query. Got 0, needed " + std::to_string(st.param_count()));
  st.first_row();
  return st.text(0);
}

std::string quoted_identifier(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

}  // namespace kestrova
