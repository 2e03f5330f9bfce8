#include "core/search_index.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/disk_space.h"
#include "core/errors.h"
#include "core/search_words.h"

namespace kestrova {

namespace {

// filled_to once every row is in.
constexpr int64_t kWhole = std::numeric_limits<int64_t>::max();
// Rows indexed in one step of the keeper: a few tens of milliseconds under
// the writer lock at most.
constexpr int64_t kFillBatch = 5000;
// Left free on the disk beside what the index still needs, and what it
// needs a row at most.
constexpr uint64_t kRoomMargin = uint64_t{64} << 20;
constexpr uint64_t kBytesPerRow = 64;
// Pages one step of merging removals out writes at most: a few tens of
// milliseconds under the writer lock.
constexpr int64_t kMergePages = 64;

// One table the index answers for.
struct Source {
  const char* table;    // "pets"
  const char* index;    // "pet_search"
  const char* columns;  // what an entry shows of the row
  const char* values;   // how the index is handed those columns (a phone as search_phone() gives it)
  std::string rows() const { return std::string(index) + "_rows"; }
  std::string stale() const { return std::string(index) + "_stale"; }
};

const Source kPets{"pets", "pet_search", "name, species, breed", "name, species, breed"};
const Source kOwners{"owners", "owner_search", "name, phone", "name, search_phone(phone)"};
const Source* const kSources[] = {&kPets, &kOwners};

// The tokenizer's rules and the Unicode tables its folding follows: an
// index made under others is made again, or its removals would not find
// what it took in.
std::string words_version() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(v, text);
  return std::string("2 unicode ") + text;
}

// " OR a.c IS NOT b.c" for each column c an entry shows: whether row `a`
// and row `b` show differently.
std::string shown_differs(const Source& s, const std::string& a, const std::string& b) {
  std::string out, cols = s.columns;
  for (size_t i = 0; i < cols.size();) {
    size_t end = std::min(cols.find(", ", i), cols.size());
    std::string c = cols.substr(i, end - i);
    out += " OR " + a + "." + c + " IS NOT " + b + "." + c;
    i = end + 2;
  }
  return out;
}

// The objects of this release's index, each by its name and the CREATE
// statement SQLite keeps for it (so a differing one is told apart).
struct Object {
  std::string name, sql;
};

std::vector<Object> objects() {
  std::vector<Object> out{{"search_index_state",
                           "CREATE TABLE search_index_state (name TEXT PRIMARY KEY, filled_to INTEGER NOT NULL, words "
                           "TEXT NOT NULL, removed INTEGER NOT NULL) WITHOUT ROWID"}};
  for (const Source* s : kSources) {
    std::string mark = "INSERT OR IGNORE INTO " + s->stale() + " (id) VALUES ";
    std::string on = std::string(" ON ") + s->table;
    out.push_back({s->rows(), "CREATE TABLE " + s->rows() + " (id INTEGER PRIMARY KEY, " + s->columns + ")"});
    out.push_back({s->stale(), "CREATE TABLE " + s->stale() + " (id INTEGER PRIMARY KEY)"});
    out.push_back({s->index, std::string("CREATE VIRTUAL TABLE ") + s->index + " USING fts5(" + s->columns +
                                 ", content='" + s->rows() +
                                 "', content_rowid='id', detail=none, columnsize=0, tokenize='kestrova_words', prefix='" +
                                 kIndexPrefixes + "')"});
    // A mark and nothing else: a write pays one small row.
    std::string name = s->index;
    out.push_back({name + "_insert",
                   "CREATE TRIGGER " + name + "_insert AFTER INSERT" + on + " BEGIN " + mark + "(new.rowid); END"});
    out.push_back({name + "_update", "CREATE TRIGGER " + name + "_update AFTER UPDATE" + on +
                                         " WHEN old.rowid IS NOT new.rowid" + shown_differs(*s, "old", "new") +
                                         " BEGIN " + mark + "(old.rowid); " + mark + "(new.rowid); END"});
    out.push_back({name + "_delete",
                   "CREATE TRIGGER " + name + "_delete AFTER DELETE" + on + " BEGIN " + mark + "(old.rowid); END"});
  }
  return out;
}

bool is_trigger(const Object& o) { return o.sql.starts_with("CREATE TRIGGER"); }

// The tables FTS5 keeps for an index, by the suffix of their names: the
// first three for every index, the others as its options ask.
const char* const kShadowSuffixes[] = {"_data", "_idx", "_config", "_docsize", "_content"};
constexpr size_t kEveryIndexShadows = 3;

bool is_shadow(std::string_view name) {
  for (const Source* s : kSources)
    for (const char* suffix : kShadowSuffixes)
      if (name == std::string(s->index) + suffix) return true;
  return false;
}

// The names earlier releases gave their index's objects (a trigram index
// over pet_search_text and owner_search_text, kept by these triggers): an
// upgrade drops them.
const char* const kEarlierNames[] = {
    "pet_search_text",           "owner_search_text",         "pets_search_insert",
    "pets_search_update",        "pets_search_delete",        "owners_search_insert",
    "owners_search_update",      "owners_search_delete",      "owners_search_insert_pets",
    "owners_search_update_pets", "owners_search_delete_pets",
};

// Every name an object of the index has had, this release's or an earlier
// one's.
const std::set<std::string, std::less<>>& index_names() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out(std::begin(kEarlierNames), std::end(kEarlierNames));
    for (const auto& o : objects()) out.insert(o.name);
    for (const Source* s : kSources)
      for (const char* suffix : kShadowSuffixes) out.insert(std::string(s->index) + suffix);
    return out;
  }();
  return names;
}

struct Present {
  std::string type, name, sql;
};

std::vector<Present> present(Db& db) {
  std::vector<Present> out;
  Stmt st(db, "SELECT type, name, coalesce(sql, '') FROM sqlite_master ORDER BY rowid");
  while (st.step()) {
    std::string name = st.text(1);
    if (is_search_index_object(name)) out.push_back({st.text(0), name, st.text(2)});
  }
  return out;
}

// Every object of this release there as it is made, with the tables FTS5
// keeps for it, and nothing else under the index's names.
bool objects_current(Db& db) {
  auto want = objects();
  std::set<std::string> shadows;
  size_t matched = 0;
  for (const auto& p : present(db)) {
    if (is_shadow(p.name)) {
      if (p.type == "table") shadows.insert(p.name);
      continue;
    }
    bool ours = false;
    for (const auto& o : want) ours = ours || (o.name == p.name && o.sql == p.sql);
    if (!ours) return false;
    ++matched;
  }
  for (const Source* s : kSources)
    for (size_t i = 0; i < kEveryIndexShadows; ++i)
      if (!shadows.count(std::string(s->index) + kShadowSuffixes[i])) return false;
  return matched == want.size();
}

// A virtual table its module cannot open (a table FTS5 keeps for it
// dropped or damaged by hand) cannot be dropped: its line in the schema goes
// instead, and the tables it kept are dropped as plain tables after it.
void drop_virtual_table(Db& db, const std::string& name) {
  try {
    db.exec("SAVEPOINT drop_index; DROP TABLE " + quoted_identifier(name) + "; RELEASE drop_index");
    return;
  } catch (const DbError&) {
    db.exec("ROLLBACK TO drop_index; RELEASE drop_index");
  }
  db.exec("PRAGMA writable_schema = ON");
  db.run("DELETE FROM sqlite_master WHERE type = 'table' AND name = ?1", {name});
  db.exec("PRAGMA writable_schema = RESET");
}

void new_state(Db& db, const Source& s) {
  db.run("INSERT OR REPLACE INTO search_index_state (name, filled_to, words, removed) VALUES (?1, 0, ?2, 0)",
         {s.table, words_version()});
}

// Whatever holds one of the index's names goes (an earlier release's
// objects, one left half-made or damaged), and this release's are made,
// empty. Triggers, views and indexes first, then FTS5 tables (each takes
// the tables it keeps along), then the other tables.
void make_objects(Db& db) {
  auto drop = [&](const char* what, auto&& which) {
    for (const auto& p : present(db))
      if (which(p)) db.exec(std::string("DROP ") + what + " " + quoted_identifier(p.name));
  };
  drop("TRIGGER", [](const Present& p) { return p.type == "trigger"; });
  drop("VIEW", [](const Present& p) { return p.type == "view"; });
  drop("INDEX", [](const Present& p) { return p.type == "index"; });
  for (const auto& p : present(db))
    if (p.sql.starts_with("CREATE VIRTUAL TABLE")) drop_virtual_table(db, p.name);
  drop("TABLE", [](const Present& p) { return p.type == "table"; });
  for (const auto& o : objects()) db.exec(o.sql);
  for (const Source* s : kSources) new_state(db, *s);
}

int64_t one_int(Db& db, const std::string& sql, std::initializer_list<Value> params = {}) {
  Stmt st(db, sql);
  st.bind_all(params);
  return st.step() && !st.is_null(0) ? st.int64(0) : 0;
}

int64_t filled_to(Db& db, const Source& s) {
  return one_int(db, "SELECT filled_to FROM search_index_state WHERE name = ?1", {s.table});
}

void set_filled_to(Db& db, const Source& s, int64_t to) {
  db.run("UPDATE search_index_state SET filled_to = ?2 WHERE name = ?1", {s.table, to});
}

// Whether the state of one table is one this release can use: the
// tokenizer's version, a rowid the fill has reached (kWhole once whole),
// and whether removals wait to be merged out.
bool state_usable(Db& db, const Source& s) {
  return one_int(db,
                 "SELECT count(*) FROM search_index_state WHERE name = ?1 AND words = ?2 AND typeof(filled_to) = "
                 "'integer' AND filled_to >= 0 AND typeof(removed) = 'integer' AND removed IN (0, 1)",
                 {s.table, words_version()}) == 1;
}

// Marked rows the index has reached (the fill takes those past it).
bool any_marked(Db& db, const Source& s) {
  return one_int(db, "SELECT EXISTS (SELECT 1 FROM " + s.stale() + " WHERE id <= (SELECT filled_to FROM "
                     "search_index_state WHERE name = ?1))",
                 {s.table});
}

// Starts the index of one table over: nothing in, nothing marked, nothing
// left to merge out.
void start_over(Db& db, const Source& s) {
  db.exec(std::string("INSERT INTO ") + s.index + " (" + s.index + ") VALUES ('delete-all')");
  db.exec("DELETE FROM " + s.rows());
  db.exec("DELETE FROM " + s.stale());
  db.run("UPDATE search_index_state SET filled_to = 0, removed = 0 WHERE name = ?1", {s.table});
}

// Every state this release cannot use is made again and its table's index
// started over, and rows for no table go: once, since what it writes it
// can use. Whether it made any.
bool make_state_again(Db& db) {
  std::string ours;
  for (const Source* s : kSources) ours += std::string(ours.empty() ? "'" : ", '") + s->table + "'";
  bool made = db.run("DELETE FROM search_index_state WHERE name NOT IN (" + ours + ")") > 0;
  for (const Source* s : kSources) {
    if (state_usable(db, *s)) continue;
    new_state(db, *s);
    start_over(db, *s);
    made = true;
  }
  return made;
}

// Indexes again up to `most` marked rows of one table that the index has
// reached, lowest rowid first: what it took in for them out, what they
// hold now in. (A row past filled_to is marked too; the fill takes it.)
int64_t index_marked(Db& db, const Source& s, int64_t most) {
  std::string marked = "(SELECT id FROM " + s.stale() + " WHERE id <= " + std::to_string(filled_to(db, s)) +
                       " ORDER BY id LIMIT " + std::to_string(most) + ")";
  std::string ix = s.index, rows = s.rows();
  db.exec("INSERT INTO " + ix + " (" + ix + ", rowid, " + s.columns + ") SELECT 'delete', id, " + s.values +
          " FROM " + rows + " WHERE id IN " + marked);
  if (db.run("DELETE FROM " + rows + " WHERE id IN " + marked) > 0)
    db.run("UPDATE search_index_state SET removed = 1 WHERE name = ?1", {s.table});
  db.exec("INSERT INTO " + rows + " (id, " + s.columns + ") SELECT rowid, " + s.columns + " FROM " + s.table +
          " WHERE rowid IN " + marked);
  db.exec("INSERT INTO " + ix + " (rowid, " + s.columns + ") SELECT id, " + s.values + " FROM " + rows +
          " WHERE id IN " + marked);
  return db.run("DELETE FROM " + s.stale() + " WHERE id IN " + marked);
}

// Whether the index holds as many rows, up to the same last rowid, as the
// table up to filled_to: a write it never saw (a row replaced without its
// delete trigger, the triggers dropped a while) or a filled_to set by hand
// leaves it otherwise.
bool agrees(Db& db, const Source& s) {
  std::string upto = std::string(" FROM ") + s.table + " WHERE rowid <= ?1)";
  return one_int(db, "SELECT (SELECT count(*)" + upto + " = (SELECT count(*) FROM " + s.rows() +
                         ") AND (SELECT max(rowid)" + upto + " IS (SELECT max(id) FROM " + s.rows() + ")",
                 {filled_to(db, s)}) == 1;
}

bool removed_left(Db& db, const Source& s) {
  return one_int(db, "SELECT removed FROM search_index_state WHERE name = ?1", {s.table}) != 0;
}

// One step of merging the index of one table into a single segment. FTS5
// keeps what a removal took out, and the removal itself, in its segments
// until they are merged into the oldest; the pages a merge frees are
// overwritten (secure_delete, set at start-up), so once it is done the
// words of a deleted or changed row are nowhere in the file. False once
// nothing was left to merge.
bool merge_removed(Db& db, const Source& s) {
  auto changes = [&] { return one_int(db, "SELECT total_changes()"); };
  int64_t before = changes();
  db.run(std::string("INSERT INTO ") + s.index + " (" + s.index + ", rank) VALUES ('merge', ?1)", {-kMergePages});
  // The merge counts as one change, and the segments it wrote as more.
  if (changes() - before >= 2) return true;
  db.run("UPDATE search_index_state SET removed = 0 WHERE name = ?1", {s.table});
  return false;
}

// The rows past filled_to, a batch at a time, in rowid order. False when
// the disk has no room for what is left to index.
bool fill(Db& db, const Source& s, int64_t from, const std::filesystem::path& folder) {
  int64_t last = one_int(db, std::string("SELECT max(rowid) FROM ") + s.table);
  uint64_t left = last > from ? static_cast<uint64_t>(last - from) : 0;
  if (free_disk_space(folder) < kRoomMargin + left * kBytesPerRow) return false;
  Stmt batch(db, std::string("SELECT count(*), max(rowid) FROM (SELECT rowid FROM ") + s.table +
                     " WHERE rowid > ?1 ORDER BY rowid LIMIT ?2)");
  batch.bind_all({from, kFillBatch});
  batch.step();
  int64_t n = batch.int64(0);
  int64_t to = n ? batch.int64(1) : from;
  std::string ix = s.index, rows = s.rows();
  db.run("INSERT INTO " + rows + " (id, " + s.columns + ") SELECT rowid, " + s.columns + " FROM " + s.table +
             " WHERE rowid > ?1 AND rowid <= ?2",
         {from, to});
  db.run("INSERT INTO " + ix + " (rowid, " + s.columns + ") SELECT id, " + s.values + " FROM " + rows +
             " WHERE id > ?1 AND id <= ?2",
         {from, to});
  // What was marked there meanwhile went in as it stands now.
  int64_t through = n < kFillBatch ? kWhole : to;
  db.run("DELETE FROM " + s.stale() + " WHERE id > ?1 AND id <= ?2", {from, through});
  set_filled_to(db, s, through);
  return true;
}

}  // namespace

bool is_search_index_object(std::string_view name) { return index_names().count(name) > 0; }

bool search_index_ready(Db& reader, bool pets) {
  try {
    return one_int(reader,
                   "SELECT count(*) FROM search_index_state WHERE filled_to = ?1 AND words = ?2 AND name IN "
                   "('owners', ?3)",
                   {kWhole, words_version(), pets ? "pets" : "owners"}) == (pets ? 2 : 1);
  } catch (const DbError&) {
    return false;  // no index in this file yet
  }
}

IndexWork search_index_work(Db& reader) {
  IndexWork w;
  try {
    w.built = search_index_ready(reader, true);
    if (w.built) {
      for (const Source* s : kSources)
        w.marked += one_int(reader, "SELECT count(*) FROM (SELECT 1 FROM " + s->stale() + " LIMIT ?1)", {kMarksPerStep});
      w.merge = one_int(reader, "SELECT EXISTS (SELECT 1 FROM search_index_state WHERE removed != 0)") != 0;
    }
  } catch (const DbError&) {
    w.built = false;
  }
  return w;
}

bool search_index_current(Db& reader) {
  IndexWork w = search_index_work(reader);
  return w.built && w.marked == 0 && !w.merge;
}

IndexStep search_index_step(SharedDb& shared, bool& checked) {
  auto lock = shared.lock();
  Db& db = lock.db();
  Txn txn(db);
  if (!objects_current(db)) {
    make_objects(db);
    txn.commit();
    checked = true;
    return IndexStep::More;
  }
  if (make_state_again(db)) {
    txn.commit();
    return IndexStep::More;
  }
  int64_t indexed = 0;
  for (const Source* s : kSources)
    if (any_marked(db, *s)) indexed += index_marked(db, *s, kMarksPerStep);
  if (indexed > 0) {
    bool filled = true, merged = true;
    for (const Source* s : kSources) {
      filled = filled && filled_to(db, *s) == kWhole;
      merged = merged && !removed_left(db, *s);
    }
    txn.commit();
    // A batch short of the most was all there was: the keeper waits for
    // the next, rather than taking each write's mark on its own.
    return indexed >= kMarksPerStep || !checked || !filled || !merged ? IndexStep::More : IndexStep::Done;
  }
  if (!checked) {
    for (const Source* s : kSources)
      if (!agrees(db, *s)) start_over(db, *s);
    txn.commit();
    checked = true;
    return IndexStep::More;
  }
  std::filesystem::path folder = shared.path().parent_path();
  for (const Source* s : kSources) {
    int64_t from = filled_to(db, *s);
    if (from == kWhole) continue;
    if (!fill(db, *s, from, folder.empty() ? std::filesystem::path(".") : folder)) return IndexStep::NoRoom;
    txn.commit();
    return IndexStep::More;
  }
  for (const Source* s : kSources) {
    if (!removed_left(db, *s)) continue;
    merge_removed(db, *s);
    txn.commit();
    return IndexStep::More;
  }
  return IndexStep::Done;
}

void make_search_index_again(SharedDb& shared) {
  auto lock = shared.lock();
  Txn txn(lock.db());
  make_objects(lock.db());
  txn.commit();
}

void build_search_index(SharedDb& db) {
  bool checked = false;
  for (;;) {
    IndexStep step = search_index_step(db, checked);
    if (step == IndexStep::Done) return;
    if (step == IndexStep::NoRoom) throw DbError("no room on the disk for the search index");
  }
}

SearchReload::SearchReload(Db& db) : db_(db) {
  for (const auto& o : objects()) {
    if (!is_trigger(o)) continue;
    if (one_int(db_, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND name = ?1", {o.name}) == 0)
      continue;
    db_.exec("DROP TRIGGER " + o.name);
    triggers_ = true;
  }
}

void SearchReload::finish() {
  if (!triggers_) return;  // no index yet: the keeper makes it
  for (const Source* s : kSources) {
    int64_t to = filled_to(db_, *s);
    if (to == 0) continue;
    std::string rows = s->rows();
    std::string differs = "c.id IS NULL" + shown_differs(*s, "c", "t");
    int64_t marked = db_.run("INSERT OR IGNORE INTO " + s->stale() + " (id) SELECT t.rowid FROM " + s->table +
                                 " t LEFT JOIN " + rows + " c ON c.id = t.rowid WHERE t.rowid <= ?1 AND (" + differs +
                                 ")",
                             {to});
    marked += db_.run("INSERT OR IGNORE INTO " + s->stale() + " (id) SELECT id FROM " + rows +
                      " c WHERE NOT EXISTS (SELECT 1 FROM " + s->table + " t WHERE t.rowid = c.id)");
    // Taking a row out costs the index about what putting it in does.
    if (marked * 2 > one_int(db_, "SELECT count(*) FROM " + rows)) start_over(db_, *s);
  }
  for (const auto& o : objects())
    if (is_trigger(o)) db_.exec(o.sql);
}

}  // namespace kestrova
