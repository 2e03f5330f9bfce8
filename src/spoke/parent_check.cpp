#include "spoke/parent_check.h"

#include <sqlite3.h>

#include <map>
#include <optional>

#include "link/snapshot_tables.h"

namespace kestrova {

namespace {

// A parent's key columns when its foreign key names none: its primary key.
std::vector<std::string> primary_key(Db& db, const std::string& table) {
  std::map<int64_t, std::string> by_position;
  Stmt st(db, "SELECT name, pk FROM pragma_table_info(?1) WHERE pk > 0");
  st.bind(1, table);
  while (st.step()) by_position[st.int64(1)] = st.text(0);
  std::vector<std::string> out;
  for (auto& [pos, name] : by_position) out.push_back(std::move(name));
  return out;
}

// "(c.a IS NOT NULL AND NOT EXISTS (SELECT 1 FROM p WHERE p.x = c.a))" for
// each foreign key of `table`, joined by OR; "" when it has none. A key
// with a NULL column binds nothing, as SQLite's own rule has it.
std::string missing_parent_condition(Db& db, const std::string& table) {
  struct Key {
    std::string parent;
    std::vector<std::pair<std::string, std::optional<std::string>>> columns;  // from, to
  };
  std::map<int64_t, Key> keys;
  Stmt st(db, "SELECT id, \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?1) ORDER BY id, seq");
  st.bind(1, table);
  while (st.step()) {
    Key& k = keys[st.int64(0)];
    k.parent = st.text(1);
    k.columns.emplace_back(st.text(2), st.opt_text(3));
  }
  std::string any;
  for (auto& [id, k] : keys) {
    std::vector<std::string> pk;
    std::string present, match;
    for (size_t i = 0; i < k.columns.size(); ++i) {
      const auto& [from, to] = k.columns[i];
      std::string parent_column;
      if (to) {
        parent_column = *to;
      } else {
        if (pk.empty()) pk = primary_key(db, k.parent);
        parent_column = i < pk.size() ? pk[i] : "rowid";
      }
      if (i) {
        present += " AND ";
        match += " AND ";
      }
      present += "c." + quoted_identifier(from) + " IS NOT NULL";
      match += "p." + quoted_identifier(parent_column) + " = c." + quoted_identifier(from);
    }
    if (!any.empty()) any += " OR ";
    any += "(" + present + " AND NOT EXISTS (SELECT 1 FROM " + quoted_identifier(k.parent) + " AS p WHERE " + match +
           "))";
  }
  return any;
}

void on_write(void* self, int op, const char*, const char* table, sqlite3_int64 rowid) {
  if (op == SQLITE_INSERT || op == SQLITE_UPDATE) static_cast<ParentCheck*>(self)->wrote(table, rowid);
}

}  // namespace

ParentCheck::ParentCheck(Db& db) : db_(db) {
  children_.reserve(sync_tables().size());
  for (const auto& def : sync_tables()) {
    std::string table = def.member;
    std::string condition = missing_parent_condition(db, table);
    if (condition.empty()) continue;
    children_.push_back(Child{table, Stmt(db, "SELECT 1 FROM " + quoted_identifier(table) +
                                                  " AS c WHERE c.rowid = ?1 AND (" + condition + ")")});
  }
  sqlite3_update_hook(db_.handle(), on_write, this);
}

ParentCheck::~ParentCheck() { sqlite3_update_hook(db_.handle(), nullptr, nullptr); }

void ParentCheck::wrote(const char* table, int64_t rowid) {
  for (size_t i = 0; i < children_.size(); ++i)
    if (children_[i].table == table) written_.emplace_back(i, rowid);
}

std::string ParentCheck::orphan() {
  for (auto [child, rowid] : written_) {
    Stmt& st = children_[child].orphaned;
    sqlite3_reset(st.handle());  // a check that failed part way is left mid-step
    st.bind(1, rowid);
    bool found = st.step();
    sqlite3_reset(st.handle());
    if (found) return children_[child].table + " row " + std::to_string(rowid);
  }
  return "";
}

}  // namespace kestrova
