// Helpers for the export, import and local copy tests: small database files
// made with plain SQL, and reads of a file as another program would see it.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/db.h"
#include "support/test_support.h"

namespace kestrova::test {

inline void make_db(const fs::path& path, const std::string& sql) {
  Db db = Db::open(path);
  db.exec(sql);
}

// The nine tables a clinic database must have, minus `except`.
inline std::string clinic_tables_sql(const std::string& except = "") {
  std::string sql;
  for (const char* t :
       {"users", "owners", "pets", "clinic_queue", "appointments", "medical_records", "invoices", "inventory", "settings"})
    if (except != t) sql += std::string("CREATE TABLE ") + t + " (id TEXT);";
  return sql;
}

inline std::vector<std::string> column_texts(Db& db, const std::string& sql) {
  std::vector<std::string> out;
  Stmt st(db, sql);
  while (st.step()) out.push_back(st.text(0));
  return out;
}

inline std::vector<std::string> owner_names(TestApp& app) {
  auto l = app.lock();
  return column_texts(l.db(), "SELECT name FROM owners ORDER BY name");
}

inline std::vector<std::string> owner_names_in(const fs::path& file) {
  Db db = Db::open_read_only(file);
  return column_texts(db, "SELECT name FROM owners ORDER BY name");
}

inline std::string journal_mode(Db& db) {
  Stmt st(db, "PRAGMA journal_mode");
  st.first_row();
  return st.text(0);
}

// Bytes 18 and 19 of the header: 1 for a rollback-journal file, 2 for WAL.
inline std::pair<int, int> header_versions(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  char h[20] = {};
  in.read(h, sizeof h);
  return {h[18], h[19]};
}

inline unsigned file_mode(const fs::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

inline void add_owner(TestApp& app, const std::string& token, const std::string& name) {
  app.ok("create_owner", {{"name", name}, {"phone", nullptr}, {"createdAt", 1700000000}, {"sessionToken", token}});
}

}  // namespace kestrova::test
