#include "core/db_check.h"

#include <optional>
#include <vector>

#include "core/errors.h"

namespace kestrova {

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

}  // namespace

std::string damaged_text(const std::filesystem::path& file, const std::filesystem::path& backups,
                         const std::string& detail) {
  return "The database file " + file.string() + " is damaged (" + detail + ")." + kUnchanged +
         " Restore a copy from the backups folder " + backups.string() + ".";
}

void check_database_shape(Db& db, const std::filesystem::path& file, const std::filesystem::path& backups,
                          const RequiredColumns& required) {
  std::vector<std::string> tables;
  try {
    tables = table_names(db);
  } catch (const DbError& e) {
    // Not a database at all, or one whose schema cannot be read.
    throw CmdError(damaged_text(file, backups, e.what()));
  }
  bool ours = false;
  for (const auto& t : tables) ours = ours || required.count(t) > 0;
  if (!tables.empty() && !ours) {
    std::string some;
    for (size_t i = 0; i < tables.size() && i < 3; ++i) some += (i ? ", " : "") + tables[i];
    if (tables.size() > 3) some += ", ...";
    throw CmdError("The file " + file.string() + " is not a Kestrova database: it holds the tables of another program (" +
                   some + ")." + kUnchanged);
  }
  for (const auto& t : tables) {
    auto want = required.find(t);
    if (want == required.end()) continue;
    std::set<std::string> have;
    try {
      have = columns_of(db, t);
    } catch (const DbError& e) {
      throw CmdError(damaged_text(file, backups, e.what()));
    }
    for (const auto& col : want->second)
      if (!have.count(col))
        throw CmdError("The database file " + file.string() + " cannot be used: its table '" + t +
                       "' has no column '" + col + "'." + kUnchanged);
  }
}

void check_database_pages(Db& db, const std::filesystem::path& file, const std::filesystem::path& backups) {
  // The check reads every page once: through a memory map it spares a read
  // call and a cache copy per page, about a third of its time.
  try {
    db.exec("PRAGMA mmap_size = 1099511627776");
  } catch (const DbError&) {
  }
  std::string result;
  std::optional<DbError> failed;
  try {
    Stmt st(db, "PRAGMA quick_check(1)");
    st.first_row();
    result = st.text(0);
  } catch (const DbError& e) {
    failed = e;
  }
  try {
    db.exec("PRAGMA mmap_size = 0");
  } catch (const DbError&) {
  }
  if (failed) throw CmdError(damaged_text(file, backups, failed->what()));
  if (result != "ok") throw CmdError(damaged_text(file, backups, result));
}

}  // namespace kestrova
