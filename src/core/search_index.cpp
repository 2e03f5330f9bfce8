#include "core/search_index.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/disk_space.h"
#include "core/errors.h"
#include "core/search_words.h"

namespace kestrova {

const SearchSource kPetSearch{"pets", "pet_search", "name, species, breed", "name, species, breed"};
const SearchSource kOwnerSearch{"owners", "owner_search", "name, phone", "name, search_phone(phone)"};

namespace {

using Source = SearchSource;
const Source* const kSources[] = {&kPetSearch, &kOwnerSearch};

// filled_to once every row is in.
constexpr int64_t kWhole = std::numeric_limits<int64_t>::max();
// Rows indexed in one step of the keeper: a few tens of milliseconds under
// the writer lock at most.
constexpr int64_t kFillBatch = 5000;
// Left free on the disk beside what the index still needs, and what it
// needs a row at most (the row's texts and some six words).
constexpr uint64_t kRoomMargin = uint64_t{64} << 20;
constexpr uint64_t kBytesPerRow = 160;

// The rules the words are made by, and the Unicode tables their folding
// follows: an index made under others is made again, or its removals
// would not find what it took in.
std::string words_version() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(v, text);
  return std::string("4 unicode ") + text;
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
                           "TEXT NOT NULL) WITHOUT ROWID"}};
  for (const Source* s : kSources) {
    std::string mark = "INSERT OR IGNORE INTO " + s->stale() + " (id) VALUES ";
    std::string on = std::string(" ON ") + s->table;
    out.push_back({s->rows(), "CREATE TABLE " + s->rows() + " (id INTEGER PRIMARY KEY, " + s->columns + ")"});
    out.push_back({s->stale(), "CREATE TABLE " + s->stale() + " (id INTEGER PRIMARY KEY)"});
    out.push_back({s->words(), "CREATE TABLE " + s->words() +
                                   " (word TEXT NOT NULL, id INTEGER NOT NULL, PRIMARY KEY (word, id)) WITHOUT ROWID"});
    // A mark and nothing else: a write pays one small row.
    std::string name = s->prefix;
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

// The names earlier releases gave their index's objects, which an upgrade
// drops: a trigram index over pet_search_text and owner_search_text, kept
// by these triggers; then FTS5 indexes pet_search and owner_search, with
// the tables FTS5 kept for them.
const char* const kEarlierNames[] = {
    "pet_search_text",           "owner_search_text",         "pets_search_insert",
    "pets_search_update",        "pets_search_delete",        "owners_search_insert",
    "owners_search_update",      "owners_search_delete",      "owners_search_insert_pets",
    "owners_search_update_pets", "owners_search_delete_pets", "pet_search",
    "owner_search",
};
const char* const kEarlierFts5Suffixes[] = {"_data", "_idx", "_config", "_docsize", "_content"};

// Every name an object of the index has had, this release's or an earlier
// one's.
const std::set<std::string, std::less<>>& index_names() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out(std::begin(kEarlierNames), std::end(kEarlierNames));
    for (const auto& o : objects()) out.insert(o.name);
    for (const Source* s : kSources)
      for (const char* suffix : kEarlierFts5Suffixes) out.insert(std::string(s->prefix) + suffix);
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

// Every object of this release there as it is made, and nothing else
// under the index's names.
bool objects_current(Db& db) {
  auto want = objects();
  size_t matched = 0;
  for (const auto& p : present(db)) {
    bool ours = false;
    for (const auto& o : want) ours = ours || (o.name == p.name && o.sql == p.sql);
    if (!ours) return false;
    ++matched;
  }
  return matched == want.size();
}

// A virtual table its module cannot open (an earlier release's FTS5 index
// with a table FTS5 kept for it dropped or damaged by hand) cannot be
// dropped: its line in the schema goes instead, and the tables it kept
// are dropped as plain tables after it.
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
  db.run("INSERT OR REPLACE INTO search_index_state (name, filled_to, words) VALUES (?1, 0, ?2)",
         {s.table, words_version()});
}

// Whatever holds one of the index's names goes (an earlier release's
// objects, one left half-made or damaged), and this release's are made,
// empty. Triggers, views and indexes first, then virtual tables (each
// takes the tables it keeps along), then the other tables.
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

int64_t filled_to(Db& db, const Source& s) {
  return one_int(db, "SELECT filled_to FROM search_index_state WHERE name = ?1", {s.table});
}

void set_filled_to(Db& db, const Source& s, int64_t to) {
  db.run("UPDATE search_index_state SET filled_to = ?2 WHERE name = ?1", {s.table, to});
}

// Whether the state of one table is one this release can use: these
// rules, and a rowid the fill has reached (kWhole once whole).
bool state_usable(Db& db, const Source& s) {
  return one_int(db,
                 "SELECT count(*) FROM search_index_state WHERE name = ?1 AND words = ?2 AND typeof(filled_to) = "
                 "'integer' AND filled_to >= 0",
                 {s.table, words_version()}) == 1;
}

// Marked rows the index has reached (the fill takes those past it).
bool any_marked(Db& db, const Source& s) {
  return one_int(db, "SELECT EXISTS (SELECT 1 FROM " + s.stale() + " WHERE id <= (SELECT filled_to FROM "
                     "search_index_state WHERE name = ?1))",
                 {s.table});
}

// Starts the index of one table over: nothing in, nothing marked.
void start_over(Db& db, const Source& s) {
  db.exec("DELETE FROM " + s.words());
  db.exec("DELETE FROM " + s.rows());
  db.exec("DELETE FROM " + s.stale());
  set_filled_to(db, s, 0);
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

// (word, rowid): one row of a words table.
using Entry = std::pair<std::string, int64_t>;

// The words table's rows for the rows of what the index took in that
// `where` picks (a condition on `id`), sorted: each row's entry_words of
// every value, once each.
std::vector<Entry> entries_of(Db& db, const Source& s, const std::string& where, std::initializer_list<Value> params) {
  std::vector<Entry> out;
  Stmt st(db, std::string("SELECT id, ") + s.values + " FROM " + s.rows() + " WHERE " + where);
  st.bind_all(params);
  while (st.step()) {
    int64_t id = st.int64(0);
    for (int c = 1; c < st.column_count(); ++c)
      for (auto& w : entry_words(st.as_text(c))) out.emplace_back(std::move(w), id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Runs `sql` once for each (word, rowid), bound as ?1 and ?2.
void for_each_entry(Db& db, const std::string& sql, const std::vector<Entry>& entries) {
  if (entries.empty()) return;
  Stmt st(db, sql);
  for (const auto& [word, id] : entries) {
    st.bind(1, word);
    st.bind(2, id);
    st.run();
    st.reset();
  }
}

void put(Db& db, const Source& s, const std::vector<Entry>& entries) {
  for_each_entry(db, "INSERT OR IGNORE INTO " + s.words() + " (word, id) VALUES (?1, ?2)", entries);
}

void take_out(Db& db, const Source& s, const std::vector<Entry>& entries) {
  for_each_entry(db, "DELETE FROM " + s.words() + " WHERE word = ?1 AND id = ?2", entries);
}

// Indexes again up to `most` marked rows of one table that the index has
// reached, lowest rowid first: the words they held out, the words they
// hold now in (those they still hold stay). (A row past filled_to is
// marked too; the fill takes it.)
int64_t index_marked(Db& db, const Source& s, int64_t most) {
  std::string ids = "(SELECT id FROM " + s.stale() + " WHERE id <= " + std::to_string(filled_to(db, s)) +
                    " ORDER BY id LIMIT " + std::to_string(most) + ")";
  std::vector<Entry> before = entries_of(db, s, "id IN " + ids, {});
  db.exec("DELETE FROM " + s.rows() + " WHERE id IN " + ids);
  db.exec("INSERT INTO " + s.rows() + " (id, " + s.columns + ") SELECT rowid, " + s.columns + " FROM " + s.table +
          " WHERE rowid IN " + ids);
  std::vector<Entry> after = entries_of(db, s, "id IN " + ids, {});
  std::vector<Entry> gone, come;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(come));
  take_out(db, s, gone);
  put(db, s, come);
  return db.run("DELETE FROM " + s.stale() + " WHERE id IN " + ids);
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
  db.run("INSERT INTO " + s.rows() + " (id, " + s.columns + ") SELECT rowid, " + s.columns + " FROM " + s.table +
             " WHERE rowid > ?1 AND rowid <= ?2",
         {from, to});
  put(db, s, entries_of(db, s, "id > ?1 AND id <= ?2", {from, to}));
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
    }
  } catch (const DbError&) {
    w.built = false;
  }
  return w;
}

bool search_index_current(Db& reader) {
  IndexWork w = search_index_work(reader);
  return w.built && w.marked == 0;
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
    bool filled = true;
    for (const Source* s : kSources) filled = filled && filled_to(db, *s) == kWhole;
    txn.commit();
    // A batch short of the most was all there was: the keeper waits for
    // the next, rather than taking each write's mark on its own.
    return indexed >= kMarksPerStep || !checked || !filled ? IndexStep::More : IndexStep::Done;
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
