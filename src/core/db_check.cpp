#include "core/db_check.h"

#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/errors.h"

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

std::optional<FileFault> find_shape_fault(Db& db, const RequiredColumns& required) {
  std::vector<std::string> tables;
  try {
    tables = table_names(db);
  } catch (const DbError& e) {
    // Not a database at all, or one whose schema cannot be read.
    return FileFault{FileFault::Kind::Unreadable, "", "", e.what()};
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
      return FileFault{FileFault::Kind::Unreadable, "", "", e.what()};
    }
    for (const auto& col : want->second)
      if (!have.count(col)) return FileFault{FileFault::Kind::MissingColumn, t, col, ""};
  }
  return std::nullopt;
}

std::optional<FileFault> find_page_fault(Db& db) {
  // The check reads every page once: through a memory map it spares a read
  // call and a cache copy per page, about a third of its time.
  ignore_failure<DbError>("the check reads through read calls instead, only slower",
                          [&] { db.exec("PRAGMA mmap_size = 1099511627776"); });
  std::optional<FileFault> fault;
  try {
    Stmt st(db, "PRAGMA quick_check(1)");
    st.first_row();
    std::string result = st.text(0);
    if (result != "ok") fault = FileFault{FileFault::Kind::Damaged, "", "", result};
  } catch (const DbError& e) {
    fault = FileFault{FileFault::Kind::Damaged, "", "", e.what()};
  }
  ignore_failure<DbError>("the map only speeds reading; the check's answer stands",
                          [&] { db.exec("PRAGMA mmap_size = 0"); });
  return fault;
}

CandidateFile::CandidateFile(const fs::path& file, const fs::path& scratch_dir) {
  // Opened as it is only when nothing beside it could hold committed
  // content: "immutable" then reads the file alone and creates no -wal or
  // -shm next to it. A -wal or a hot -journal is honoured on a private
  // copy instead, which is ours to settle.
  fs::path source = file;
  if (present(file.string() + "-wal") || present(file.string() + "-journal")) {
    std::string tmpl = (scratch_dir / ".candidate-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw DbError(std::string("cannot make a private copy: ") + std::strerror(errno));
    private_dir_ = tmpl;
    source = private_dir_ / "candidate.db";
    try {
      for (const char* suffix : {"", "-wal", "-journal"}) {
        fs::path from = file.string() + suffix;
        if (*suffix && !present(from)) continue;
        fs::copy_file(from, source.string() + suffix);
      }
      // Reading it read-write settles the copy: a hot journal is rolled
      // back, the WAL's commits are checkpointed in and the WAL removed.
      Db settle = Db::open(file_uri(source, "mode=rw"));
      Stmt st(settle, "PRAGMA journal_mode = DELETE");
      st.step();
    } catch (const fs::filesystem_error& e) {
      close();
      throw DbError(e.code().message());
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
  if (private_dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(private_dir_, ec);
  private_dir_.clear();
}

std::string damaged_text(const fs::path& file, const fs::path& backups, const std::string& detail) {
  return "The database file " + file.string() + " is damaged (" + detail + ")." + kUnchanged +
         " Restore a copy from the backups folder " + backups.string() + ".";
}

void check_database_shape(Db& db, const fs::path& file, const fs::path& backups, const RequiredColumns& required) {
  auto fault = find_shape_fault(db, required);
  if (!fault) return;
  switch (fault->kind) {
    case FileFault::Kind::Foreign:
      throw CmdError("The file " + file.string() + " is not a Kestrova database: it holds the tables of another program (" +
                     fault->detail + ")." + kUnchanged);
    case FileFault::Kind::MissingColumn:
      throw CmdError("The database file " + file.string() + " cannot be used: its table '" + fault->table +
                     "' has no column '" + fault->column + "'." + kUnchanged);
    default:
      throw CmdError(damaged_text(file, backups, fault->detail));
  }
}

void check_database_pages(Db& db, const fs::path& file, const fs::path& backups) {
  if (auto fault = find_page_fault(db)) throw CmdError(damaged_text(file, backups, fault->detail));
}

}  // namespace kestrova
