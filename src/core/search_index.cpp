#include "core/search_index.h"

#include <string>
#include <vector>

#include "core/errors.h"

namespace kestrova {

namespace {

// One index: its FTS5 table, the plain table holding the rows it took in
// (same name + "_text", same columns), and the SELECT that makes those rows
// from the clinic's tables (rowid first, then the columns in order).
struct Index {
  std::string name;
  std::string columns;  // "a, b, c"
  std::string source;   // ends where a WHERE may follow
};

// The digits of a phone as the indexes keep them: without blanks, brackets
// and the marks a phone-like search word may hold ("-", ".", "+", "/").
// SQLite's replace() only, so any connection can keep the index.
std::string digits_sql(const std::string& phone) {
  std::string sql = phone;
  for (const char* mark : {" ", "-", "(", ")", ".", "+", "/"}) sql = "replace(" + sql + ", '" + mark + "', '')";
  return sql;
}

const Index& pet_index() {
  static const Index i{"pet_search", "name, species, breed, owner_name, owner_phone, phone_digits",
                       "SELECT p.rowid, p.name, p.species, p.breed, o.name, o.phone, " + digits_sql("o.phone") +
                           " FROM pets p LEFT JOIN owners o ON o.id = p.owner_id"};
  return i;
}

const Index& owner_index() {
  static const Index i{"owner_search", "name, phone, phone_digits",
                       "SELECT o.rowid, o.name, o.phone, " + digits_sql("o.phone") + " FROM owners o"};
  return i;
}

// Statements that take the rows `rows` (an SQL condition on a rowid, as
// "= old.rowid") out of an index: removed from the FTS table with the very
// values it took in, then from the text table.
std::string take_out(const Index& i, const std::string& rows) {
  return "INSERT INTO " + i.name + " (" + i.name + ", rowid, " + i.columns + ") SELECT 'delete', rowid, " +
         i.columns + " FROM " + i.name + "_text WHERE rowid " + rows + "; DELETE FROM " + i.name +
         "_text WHERE rowid " + rows + "; ";
}

// Statements that put into an index the rows the source answers under
// `where`, which are the rows `rows` names.
std::string put_in(const Index& i, const std::string& where, const std::string& rows) {
  return "INSERT INTO " + i.name + "_text (rowid, " + i.columns + ") " + i.source + " WHERE " + where +
         "; INSERT INTO " + i.name + " (rowid, " + i.columns + ") SELECT rowid, " + i.columns + " FROM " + i.name +
         "_text WHERE rowid " + rows + "; ";
}

// A pet's entry shows its owner's name and phone: an owner's change
// re-indexes its pets (an owner has a few).
std::string pets_of(const std::string& owner_ids) {
  std::string rows = "IN (SELECT rowid FROM pets WHERE owner_id IN (" + owner_ids + "))";
  return take_out(pet_index(), rows) + put_in(pet_index(), "p.owner_id IN (" + owner_ids + ")", rows);
}

// The same condition for a trigger's WHEN: an owner with no pets (every
// owner of a reload, whose pets come after) costs its pets' index nothing,
// not even statements that touch no row (each still costs the FTS table a
// flush of what it holds).
std::string has_pets(const std::string& owner_ids) {
  return "EXISTS (SELECT 1 FROM pets WHERE owner_id IN (" + owner_ids + "))";
}

std::string trigger(const std::string& name, const std::string& when, const std::string& body) {
  return "CREATE TRIGGER IF NOT EXISTS " + name + " " + when + " BEGIN " + body + "END";
}

std::vector<std::string> triggers() {
  const Index& pet = pet_index();
  const Index& owner = owner_index();
  // Only a change to what an entry shows (created_at is not shown).
  const std::string shown =
      "(old.rowid IS NOT new.rowid OR old.id IS NOT new.id OR old.name IS NOT new.name OR old.phone IS NOT new.phone)";
  return {
      trigger("pets_search_insert", "AFTER INSERT ON pets", put_in(pet, "p.rowid = new.rowid", "= new.rowid")),
      trigger("pets_search_update", "AFTER UPDATE ON pets",
              take_out(pet, "= old.rowid") + put_in(pet, "p.rowid = new.rowid", "= new.rowid")),
      trigger("pets_search_delete", "AFTER DELETE ON pets", take_out(pet, "= old.rowid")),
      trigger("owners_search_insert", "AFTER INSERT ON owners", put_in(owner, "o.rowid = new.rowid", "= new.rowid")),
      trigger("owners_search_insert_pets", "AFTER INSERT ON owners WHEN " + has_pets("new.id"), pets_of("new.id")),
      trigger("owners_search_update", "AFTER UPDATE ON owners WHEN " + shown,
              take_out(owner, "= old.rowid") + put_in(owner, "o.rowid = new.rowid", "= new.rowid")),
      trigger("owners_search_update_pets", "AFTER UPDATE ON owners WHEN " + shown + " AND " + has_pets("old.id, new.id"),
              pets_of("old.id, new.id")),
      trigger("owners_search_delete", "AFTER DELETE ON owners", take_out(owner, "= old.rowid")),
      trigger("owners_search_delete_pets", "AFTER DELETE ON owners WHEN " + has_pets("old.id"), pets_of("old.id")),
  };
}

// The name a CREATE TRIGGER statement gives.
std::string trigger_name(const std::string& sql) {
  size_t from = std::string("CREATE TRIGGER IF NOT EXISTS ").size();
  return sql.substr(from, sql.find(' ', from) - from);
}

bool has_table(Db& db, const std::string& name) {
  Stmt st(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = ?1");
  st.bind(1, name);
  return st.step() && st.int64(0) > 0;
}

// The index's rows made again from the clinic's tables, in one statement
// each (the FTS table flushes what it holds at every statement).
void fill(Db& db, const Index& i) {
  db.exec("DELETE FROM " + i.name + "_text");
  db.exec("INSERT INTO " + i.name + "_text (rowid, " + i.columns + ") " + i.source);
  db.exec("INSERT INTO " + i.name + " (" + i.name + ") VALUES ('rebuild')");
}

// A missing index is made and filled from the rows already there.
void create(Db& db, const Index& i) {
  if (has_table(db, i.name)) return;
  db.exec("CREATE TABLE IF NOT EXISTS " + i.name + "_text (rowid INTEGER PRIMARY KEY, " + i.columns + ")");
  // Trigrams: any part of a word of three letters or more is found through
  // the index; columnsize=0: no ranking, so no sizes to keep.
  db.exec("CREATE VIRTUAL TABLE " + i.name + " USING fts5(" + i.columns + ", content='" + i.name +
          "_text', columnsize=0, tokenize='trigram case_sensitive 0')");
  fill(db, i);
}

}  // namespace

void create_search_index(Db& db) {
  or_fail("Failed to create table", [&] {
    create(db, pet_index());
    create(db, owner_index());
    for (const auto& sql : triggers()) db.exec(sql);
  });
}

void suspend_search_index(Db& db) {
  for (const auto& sql : triggers()) db.exec("DROP TRIGGER IF EXISTS " + trigger_name(sql));
}

void rebuild_search_index(Db& db) {
  fill(db, pet_index());
  fill(db, owner_index());
  for (const auto& sql : triggers()) db.exec(sql);
}

}  // namespace kestrova
