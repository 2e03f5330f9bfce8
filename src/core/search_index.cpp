#include "core/search_index.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/disk_space.h"
#include "core/errors.h"
#include "core/log_room.h"
#include "core/search_words.h"
#include "core/word_run.h"
#include "core/word_feed.h"

namespace kestrova {

const SearchSource kPetSearch{"pets", "pet_search", "name, species, breed", "name, species, breed"};
const SearchSource kOwnerSearch{"owners", "owner_search", "name, phone", "name, search_phone(phone)"};

namespace {

using Source = SearchSource;
using Clock = std::chrono::steady_clock;
const Source* const kSources[] = {&kPetSearch, &kOwnerSearch};

// filled_to once every row is in.
constexpr int64_t kWhole = std::numeric_limits<int64_t>::max();
// How long one step holds the writer lock at most: its batches stop once
// it has passed, or at once when anyone waits for the writer (a sign-in or
// a save waits for a batch at most).
constexpr auto kStepTime = std::chrono::milliseconds(50);
// Rows copied and rows deleted at a time.
constexpr int64_t kCopyBatch = 2000;
constexpr int64_t kDeleteBatch = 100;
// What the index needs a row at most (the row's texts, some six words, and
// their sorting), beside the room it leaves the desk (kDeskRoom). The words
// put in are counted a piece at a time.
constexpr uint64_t kBytesPerRow = 240;
constexpr uint64_t kRoomPiece = uint64_t{1} << 20;

// A log of this many frames after a step is folded into the file, as the
// writer would fold it after a commit of its own.
constexpr int kFoldFrames = 1000;

// How far one table's index is (search_index.h).
constexpr const char* kClear = "clear";
constexpr const char* kCopy = "copy";
constexpr const char* kWords = "words";
constexpr const char* kAll = "whole";

// The rules the words are made by, and the Unicode tables their folding
// follows: an index made under others is made again, or its removals
// would not find what it took in.
std::string words_version() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  char text[U_MAX_VERSION_STRING_LENGTH];
  u_versionToString(v, text);
  return std::string("5 unicode ") + text;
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

// The rowids (as `id`) where the copy of the texts differs from the table
// up to rowid ?1: a row not copied or shown differently, a copy of a row
// the table no longer holds or past ?1. A reload marks them; a start's
// check finds them unmarked.
std::string copy_differs(const Source& s) {
  return std::string("SELECT t.rowid AS id FROM ") + s.table + " t LEFT JOIN " + s.rows() +
         " c ON c.id = t.rowid WHERE t.rowid <= ?1 AND (c.id IS NULL" + shown_differs(s, "c", "t") +
         ") UNION ALL SELECT c.id FROM " + s.rows() + " c WHERE c.id > ?1 OR NOT EXISTS (SELECT 1 FROM " + s.table +
         " t WHERE t.rowid = c.id)";
}

// The objects of this release's index, each by its name and the CREATE
// statement SQLite keeps for it (so a differing one is told apart).
struct Object {
  std::string name, sql;
};

std::vector<Object> objects() {
  std::vector<Object> out{{"search_index_state",
                           "CREATE TABLE search_index_state (name TEXT PRIMARY KEY, stage TEXT NOT NULL, filled_to "
                           "INTEGER NOT NULL, words TEXT NOT NULL) WITHOUT ROWID"}};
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
  bool is_virtual() const { return sql.starts_with("CREATE VIRTUAL TABLE"); }
};

// The objects under the index's names that are not this release's as it
// makes them.
std::vector<Present> others(Db& db) {
  static const std::vector<Object> ours = objects();
  std::vector<Present> out;
  Stmt st(db, "SELECT type, name, coalesce(sql, '') FROM sqlite_master ORDER BY rowid");
  while (st.step()) {
    std::string name = st.text(1);
    if (!is_search_index_object(name)) continue;
    Present p{st.text(0), name, st.text(2)};
    bool as_made = std::any_of(ours.begin(), ours.end(), [&](const Object& o) { return o.name == p.name && o.sql == p.sql; });
    if (!as_made) out.push_back(std::move(p));
  }
  return out;
}

bool exists(Db& db, const std::string& name) {
  return one_int(db, "SELECT count(*) FROM sqlite_master WHERE name = ?1", {name}) > 0;
}

// Every object of this release there as it is made, and nothing else
// under the index's names.
bool objects_current(Db& db) {
  if (!others(db).empty()) return false;
  for (const auto& o : objects())
    if (!exists(db, o.name)) return false;
  return true;
}

// When a step's batches stop: once kStepTime has passed, or as soon as
// anyone waits for the writer.
class StepEnd {
 public:
  explicit StepEnd(const SharedDb& db) : db_(db), at_(Clock::now() + kStepTime) {}
  bool passed() const { return db_.writers_waiting() || Clock::now() >= at_; }

 private:
  const SharedDb& db_;
  Clock::time_point at_;
};

// --- the state of each table's index -------------------------------------

std::string stage(Db& db, const Source& s) {
  Stmt st(db, "SELECT stage FROM search_index_state WHERE name = ?1");
  st.bind(1, s.table);
  return st.step() ? std::string(st.as_text(0)) : std::string();
}

int64_t filled_to(Db& db, const Source& s) {
  return one_int(db, "SELECT filled_to FROM search_index_state WHERE name = ?1", {s.table});
}

void set_state(Db& db, const Source& s, const char* stage, int64_t filled) {
  db.run("UPDATE search_index_state SET stage = ?2, filled_to = ?3 WHERE name = ?1", {s.table, stage, filled});
}

// Starts the index of one table over: nothing marked, and what it holds
// deleted a batch a step from now on (search_index_step).
void start_over(Db& db, const Source& s) {
  db.exec("DELETE FROM " + s.stale());
  set_state(db, s, kClear, 0);
}

// Deletes a batch of a table's rows at a time (overwritten in the file, as
// any deleted row is) until it is empty or the step ends; whether
// it is empty.
bool empty_some(Db& db, const std::string& table, const StepEnd& end) {
  std::string t = quoted_identifier(table), key = "rowid";
  try {
    Stmt has_rowid(db, "SELECT rowid FROM " + t + " LIMIT 0");
  } catch (const DbError&) {
    key.clear();  // WITHOUT ROWID: its primary key's columns
    Stmt pk(db, "SELECT name FROM pragma_table_info(?1) WHERE pk > 0 ORDER BY pk");
    pk.bind(1, table);
    while (pk.step()) key += (key.empty() ? "" : ", ") + quoted_identifier(pk.text(0));
  }
  std::string sql = "DELETE FROM " + t + " WHERE (" + key + ") IN (SELECT " + key + " FROM " + t + " LIMIT " +
                    std::to_string(kDeleteBatch) + ")";
  do {
    if (db.run(sql) < kDeleteBatch) return true;
  } while (!end.passed());
  return false;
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

// One step of making the index's objects as this release makes them. What
// else holds one of their names (an earlier release's objects, one left
// half-made or changed by hand) goes: triggers, views and indexes at once
// (so no write feeds them from now on), the rows of tables a batch at a
// time, then virtual tables (each takes the tables it kept along) and the
// emptied tables; then what is missing is made, empty. Whether every
// object is made.
bool make_objects_step(Db& db, const StepEnd& end) {
  for (const auto& p : others(db))
    if (p.type == "trigger" || p.type == "view" || p.type == "index")
      db.exec("DROP " + std::string(p.type == "trigger" ? "TRIGGER " : p.type == "view" ? "VIEW " : "INDEX ") +
              quoted_identifier(p.name));
  for (const auto& p : others(db))
    if (p.type == "table" && !p.is_virtual() && !empty_some(db, p.name, end)) return false;
  for (const auto& p : others(db))
    if (p.is_virtual()) drop_virtual_table(db, p.name);
  for (const auto& p : others(db))
    if (p.type == "table") db.exec("DROP TABLE " + quoted_identifier(p.name));
  // A table whose objects were not all there (dropped by hand, say) may
  // have missed writes or lost words: its index starts over.
  std::set<const Source*> remade;
  for (const auto& o : objects()) {
    if (exists(db, o.name)) continue;
    db.exec(o.sql);
    for (const Source* s : kSources)
      if (o.name.starts_with(std::string(s->prefix) + "_")) remade.insert(s);
  }
  for (const Source* s : remade) start_over(db, *s);
  return true;
}

// Whether the state of one table is one this release can use: these
// rules, a stage it knows, and a rowid the copy has reached (kWhole once
// every row is in).
bool state_usable(Db& db, const Source& s) {
  return one_int(db,
                 "SELECT count(*) FROM search_index_state WHERE name = ?1 AND words = ?2 AND typeof(filled_to) = "
                 "'integer' AND (stage IN ('clear', 'copy') AND filled_to >= 0 OR stage IN ('words', 'whole') AND "
                 "filled_to = ?3)",
                 {s.table, words_version(), kWhole}) == 1;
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
    db.run("INSERT OR REPLACE INTO search_index_state (name, stage, filled_to, words) VALUES (?1, ?2, 0, ?3)",
           {s->table, kClear, words_version()});
    start_over(db, *s);
    made = true;
  }
  return made;
}

// --- words in and out ------------------------------------------------------

// (word, rowid): one row of a words table.
using Entry = std::pair<std::string, int64_t>;

// The words of the row `st` holds, its values from column 1 on (column 0
// is its rowid): all_entry_words.
const std::vector<std::string>& row_words(Stmt& st) {
  thread_local std::vector<std::string_view> texts;
  thread_local std::vector<std::string> words;
  texts.clear();
  for (int c = 1; c < st.column_count(); ++c) texts.push_back(st.as_text(c));
  all_entry_words(texts, words);
  return words;
}

// The words table's rows for the rows of what the index took in that
// `where` picks (a condition on `id`), sorted.
std::vector<Entry> entries_of(Db& db, const Source& s, const std::string& where, std::initializer_list<Value> params) {
  std::vector<Entry> out;
  Stmt st(db, std::string("SELECT id, ") + s.values + " FROM " + s.rows() + " WHERE " + where);
  st.bind_all(params);
  while (st.step()) {
    int64_t id = st.int64(0);
    for (const auto& w : row_words(st)) out.emplace_back(w, id);
  }
  std::sort(out.begin(), out.end());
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

std::string put_sql(const Source& s) { return "INSERT OR IGNORE INTO " + s.words() + " (word, id) VALUES (?1, ?2)"; }

// Indexes again up to `most` marked rows of one whole table, lowest rowid
// first: the words they held out, the words they hold now in (those they
// still hold stay).
int64_t index_marked(Db& db, const Source& s, int64_t most) {
  std::string ids = "(SELECT id FROM " + s.stale() + " ORDER BY id LIMIT " + std::to_string(most) + ")";
  std::vector<Entry> before = entries_of(db, s, "id IN " + ids, {});
  db.exec("DELETE FROM " + s.rows() + " WHERE id IN " + ids);
  db.exec("INSERT INTO " + s.rows() + " (id, " + s.columns + ") SELECT rowid, " + s.columns + " FROM " + s.table +
          " WHERE rowid IN " + ids);
  std::vector<Entry> after = entries_of(db, s, "id IN " + ids, {});
  std::vector<Entry> gone, come;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(come));
  for_each_entry(db, "DELETE FROM " + s.words() + " WHERE word = ?1 AND id = ?2", gone);
  for_each_entry(db, put_sql(s), come);
  return db.run("DELETE FROM " + s.stale() + " WHERE id IN " + ids);
}

bool any_marked(Db& db, const Source& s) { return one_int(db, "SELECT EXISTS (SELECT 1 FROM " + s.stale() + ")"); }

// The index never takes the room the desk needs: each of its writes (the
// copy, a batch of marks, the sort's spill, the words put in) is counted
// against the room it leaves, and goes ahead only while kDeskRoom stays
// free after it; each step commits through commit_with_room, so what it
// put in the log is folded into room already taken. Otherwise it throws
// NoRoom, with the free space it saw; the step lets its passes go and the
// index waits (search_index_step). Only what deletes goes on: it gives
// room back.
constexpr const char* kIndexRoom = "the search index";

// The free space seen on `folder`'s disk when `bytes` more would leave
// less than kDeskRoom; nothing when they fit.
std::optional<uint64_t> no_room_for(const std::filesystem::path& folder, uint64_t bytes) {
  uint64_t free = free_disk_space(folder);
  if (room_left(free, kDeskRoom) >= bytes) return std::nullopt;
  return free;
}

void need_room(const std::filesystem::path& folder, uint64_t bytes) {
  if (auto free = no_room_for(folder, bytes)) throw NoRoom(kIndexRoom, *free);
}

void commit_step(SharedDb& shared, Db& db, Txn& txn) { commit_with_room(shared, db, txn, kDeskRoom, kIndexRoom); }

// The folder of the live file, where the index's writes go.
std::filesystem::path folder_of(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// Copies rows past filled_to in, a batch at a time in rowid order, until
// the step's time is up; once every row is in, its words are next. What
// was marked in the rows copied went in as it stands now.
void copy_some(Db& db, const Source& s, const StepEnd& end, const std::filesystem::path& folder) {
  Stmt batch(db, std::string("SELECT count(*), max(rowid) FROM (SELECT rowid FROM ") + s.table +
                     " WHERE rowid > ?1 ORDER BY rowid LIMIT ?2)");
  int64_t from = filled_to(db, s);
  do {
    // Each batch asks again: the disk may fill while a step copies.
    need_room(folder, kCopyBatch * kBytesPerRow);
    batch.reset();
    batch.bind_all({from, kCopyBatch});
    batch.step();
    int64_t n = batch.int64(0);
    int64_t to = n ? batch.int64(1) : from;
    db.run("INSERT INTO " + s.rows() + " (id, " + s.columns + ") SELECT rowid, " + s.columns + " FROM " + s.table +
               " WHERE rowid > ?1 AND rowid <= ?2",
           {from, to});
    int64_t through = n < kCopyBatch ? kWhole : to;
    db.run("DELETE FROM " + s.stale() + " WHERE id > ?1 AND id <= ?2", {from, through});
    if (through == kWhole) return set_state(db, s, kWords, kWhole);
    set_state(db, s, kCopy, from = to);
  } while (!end.passed());
}

// The last (word, rowid) of a words table, if it holds any.
std::optional<Entry> last_entry(Db& db, const Source& s) {
  Stmt st(db, "SELECT word, id FROM " + s.words() + " ORDER BY word DESC, id DESC LIMIT 1");
  if (!st.step()) return std::nullopt;
  return Entry{std::string(st.as_text(0)), st.int64(1)};
}

// --- this start's check -------------------------------------------------

// A sum over (word, rowid)s that any difference in them changes, almost
// surely, whatever their order.
struct Checksum {
  uint64_t sum = 0, count = 0;
  void add(std::string_view word, int64_t id) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a, then mixed with the rowid
    for (unsigned char c : word) h = (h ^ c) * 1099511628211ull;
    h ^= static_cast<uint64_t>(id) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ull;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebull;
    sum += h ^ (h >> 31);
    ++count;
  }
  bool operator==(const Checksum&) const = default;
};

bool before_or_at(std::string_view word, int64_t id, const Entry& last) {
  int c = word.compare(last.first);
  return c < 0 || (c == 0 && id <= last.second);
}

// Whether one table's index agrees with what it was made from, on a read
// transaction: each row of the copy up to filled_to as the table holds it,
// none missing and none more, but for marked rows (a write the triggers
// missed, a copy changed by hand, a mark deleted by hand); and the words
// as the copy's say, every (word, rowid) of them (word rows deleted or
// changed by hand, or held as other than text), as far as they are in.
bool agrees(Db& db, const Source& s) {
  std::string at = stage(db, s);
  if (at == kClear) return true;  // being emptied
  int64_t to = filled_to(db, s);
  if (one_int(db, "SELECT EXISTS (SELECT 1 FROM (" + copy_differs(s) + ") WHERE id NOT IN (SELECT id FROM " +
                      s.stale() + "))",
                  {to}) != 0)
    return false;
  std::optional<Entry> last = last_entry(db, s);
  if (at == kCopy) return !last;  // no words before every row is in
  Checksum words, copy;
  Stmt w(db, "SELECT word, id FROM " + s.words());
  while (w.step()) {
    // The lists compare words as text: a row held as anything else (a
    // blob the sqlite3 shell made of one) is never found, so it counts as
    // changed.
    if (sqlite3_column_type(w.handle(), 0) != SQLITE_TEXT || sqlite3_column_type(w.handle(), 1) != SQLITE_INTEGER)
      return false;
    words.add(w.as_text(0), w.int64(1));
  }
  Stmt c(db, std::string("SELECT id, ") + s.values + " FROM " + s.rows());
  while (c.step()) {
    int64_t id = c.int64(0);
    for (const auto& word : row_words(c))
      if (at == kAll || (last && before_or_at(word, id, *last))) copy.add(word, id);
  }
  return words == copy;
}

// A step's commit, unlike the desk's, neither syncs the log nor folds it
// into the file. The index is derived data: a power cut loses at most a
// step the keeper makes again, and the desk's next commit syncs the log,
// the step's part with it. How many frames the log holds after the commit
// is noted in `frames` instead; a log as long as the writer would fold is
// folded in after the step, outside the writer lock (fold_log), so no one
// waits on that. The writer's settings are back once the step's
// transaction has ended.
class StepCommit {
 public:
  StepCommit(Db& db, int& frames)
      : db_(db), sync_(one_int(db, "PRAGMA synchronous")), fold_(one_int(db, "PRAGMA wal_autocheckpoint")) {
    if (sync_ > 1) db_.exec("PRAGMA synchronous = NORMAL");
    sqlite3_wal_hook(
        db_.handle(),
        [](void* out, sqlite3*, const char*, int n) {
          *static_cast<int*>(out) = n;
          return SQLITE_OK;
        },
        &frames);
  }
  ~StepCommit() {
    // Settings of the connection alone: these cannot fail.
    sqlite3_exec(db_.handle(), ("PRAGMA synchronous = " + std::to_string(sync_)).c_str(), nullptr, nullptr, nullptr);
    sqlite3_wal_autocheckpoint(db_.handle(), static_cast<int>(fold_));
  }
  StepCommit(const StepCommit&) = delete;
  StepCommit& operator=(const StepCommit&) = delete;

 private:
  Db& db_;
  int64_t sync_, fold_;
};

}  // namespace

namespace {

// Runs `work` on a thread of its own, lowered: the desk's own work (a
// sign-in's hashing, say) goes first. Only for work that holds no lock.
template <class F>
std::future<void> in_background(F&& work) {
  return std::async(std::launch::async, [work = std::forward<F>(work)]() mutable {
    setpriority(PRIO_PROCESS, 0, 10);  // this thread alone
    work();
  });
}

}  // namespace

// --- the sorted pass ---------------------------------------------------------

// Every (word, rowid) of one table's copy, in the words table's key order,
// after a given one: one read of the copy on a connection of its own, on
// a thread of its own while the keeper goes on, its words sorted in a
// bounded memory by a WordSorter; then put in, a step at a time, so each
// page of the words table is written about once. The read ends once the
// words are sorted, so no log waits on it while they go in.
class WordPass : public WordFeed {
 public:
  WordPass(const std::filesystem::path& file, const Source& side, std::optional<Entry> after)
      : side(side),
        db_(Db::open_read_only(file)),
        folder_(folder_of(file)),
        words_(folder_, kRunMemory, [folder = folder_](uint64_t bytes) { need_room(folder, bytes); }) {
    if (after) {
      last_word_ = after->first;
      last_id_ = after->second;
      any_ = true;
    }
    sorting_ = in_background([this, after = std::move(after)] { sort(after); });
  }

  ~WordPass() {
    if (!sorting_.valid()) return;
    sqlite3_interrupt(db_.handle());
    sorting_.wait();
  }
  WordPass(const WordPass&) = delete;
  WordPass& operator=(const WordPass&) = delete;

  // Whether the words are sorted and kept, waiting for it up to `wait`; a
  // sort that failed throws its failure.
  bool ready(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    if (!sorting_.valid()) return true;
    if (sorting_.wait_for(wait) != std::future_status::ready) return false;
    sorting_.get();
    return true;
  }

  // Puts words in, by one statement, until the step's time is up; whether
  // every one is in. Only once ready(). Throws NoRoom when a piece
  // of them finds no room.
  bool put_some(Db& db, const StepEnd& end) {
    end_ = &end;
    need_room(folder_, kRoomPiece);
    room_until_ = put_bytes_ + kRoomPiece;
    no_room_.reset();
    Stmt put(db, "INSERT INTO " + side.words() + " (word, id) SELECT word, id FROM search_word_feed(?1)");
    bind_word_feed(put.handle(), 1, this);
    put.run();
    if (no_room_) throw NoRoom(kIndexRoom, *no_room_);
    return done_;
  }

  // The kept words, a row at a time; a row given is in once the next is
  // asked for (or the statement has ended).
  bool next(std::string_view& word, int64_t& id) override {
    if (given_) {
      last_word_.assign(word_);
      last_id_ = id_;
      any_ = true;
      given_ = false;
    }
    if (count_++ % 256 == 0 && end_->passed()) return false;
    if (put_bytes_ >= room_until_) {
      // Called by the engine: no throw from here (put_some throws).
      if ((no_room_ = no_room_for(folder_, kRoomPiece))) return false;
      room_until_ = put_bytes_ + kRoomPiece;
    }
    if (!words_.next(word_, id_)) {
      done_ = true;
      return false;
    }
    word = word_;
    id = id_;
    given_ = true;
    put_bytes_ += word_.size() + sizeof id_;
    return true;
  }

  // The last put in, or the one the pass began after.
  std::optional<Entry> last() const {
    if (!any_) return std::nullopt;
    return Entry{last_word_, last_id_};
  }

  const Source& side;

 private:
  void sort(const std::optional<Entry>& after) {
    {
      Stmt st(db_, std::string("SELECT id, ") + side.values + " FROM " + side.rows());
      while (st.step()) {
        int64_t id = st.int64(0);
        for (const auto& word : row_words(st))
          if (!after || !before_or_at(word, id, *after)) words_.add(word, id);
      }
    }
    words_.finish();
    read_ended_.store(true, std::memory_order_release);
  }

 public:
  // True once, when the sort's read has ended: the log it held back (what
  // the keeper and the desk wrote meanwhile) is to be folded in at once.
  // The keeper folds it, beside its steps, never while one commits.
  bool log_let_go() { return read_ended_.load(std::memory_order_acquire) && !read_ended_.exchange(false); }

 private:
  Db db_;
  std::filesystem::path folder_;
  WordSorter words_;
  bool given_ = false, any_ = false, done_ = false;
  uint64_t put_bytes_ = 0, room_until_ = 0;  // the words' bytes given, and how far the last look at the disk let them go
  std::optional<uint64_t> no_room_;          // the free space the look that stopped them saw
  std::string_view word_;
  int64_t id_ = 0;
  std::string last_word_;
  int64_t last_id_ = 0;
  uint64_t count_ = 0;
  const StepEnd* end_ = nullptr;
  std::atomic<bool> read_ended_{false};
  std::future<void> sorting_;  // last: the sort ends before what it uses goes
};

IndexProgress::IndexProgress() = default;
IndexProgress::~IndexProgress() = default;
void IndexProgress::drop_passes() {
  for (auto& pass : passes) pass.reset();
}

bool is_search_index_object(std::string_view name) { return index_names().count(name) > 0; }

bool search_index_ready(Db& reader, bool pets) {
  try {
    return one_int(reader,
                   "SELECT count(*) FROM search_index_state WHERE stage = 'whole' AND filled_to = ?1 AND words = ?2 "
                   "AND name IN ('owners', ?3)",
                   {kWhole, words_version(), pets ? "pets" : "owners"}) == (pets ? 2 : 1);
  } catch (const DbError&) {
    return false;  // no index in this file yet
  }
}

IndexWork search_index_work(Db& reader) {
  IndexWork w;
  try {
    w.built = search_index_ready(reader, true) && objects_current(reader);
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

namespace {

// One step; the passes it lets go of are moved to `spent`, to go once the
// lock is given back.
IndexStep step_once(SharedDb& shared, IndexProgress& progress, std::vector<std::unique_ptr<WordPass>>& spent) {
  auto let_go = [&] {
    for (auto& pass : progress.passes)
      if (pass) spent.push_back(std::move(pass));
  };
  StepEnd end(shared);
  std::filesystem::path folder = folder_of(shared.path());
  WordPass* sorting = nullptr;
  {
    auto lock = shared.lock();
    Db& db = lock.db();
    StepCommit commit(db, progress.log_frames);
    Txn txn(db);
    if (!objects_current(db)) {
      let_go();
      make_objects_step(db, end);
      commit_step(shared, db, txn);
      return IndexStep::More;
    }
    if (make_state_again(db)) {
      let_go();
      commit_step(shared, db, txn);
      return IndexStep::More;
    }
    if (progress.checked) {
      int64_t indexed = 0;
      bool whole = true;
      for (const Source* s : kSources) {
        bool all_in = stage(db, *s) == kAll;
        whole = whole && all_in;
        if (!all_in || !any_marked(db, *s)) continue;
        need_room(folder, kMarksPerStep * kBytesPerRow);
        indexed += index_marked(db, *s, kMarksPerStep);
      }
      if (indexed > 0) {
        commit_step(shared, db, txn);
        // A batch short of the most was all there was: the keeper waits for
        // the next, rather than taking each write's mark on its own.
        return indexed >= kMarksPerStep || !whole ? IndexStep::More : IndexStep::Done;
      }
      // Each table's stage; a pass serves its table while its words go in
      // after the last one in, and nothing else. A pass sorts on its own
      // thread while the keeper does the rest.
      std::string at[std::size(kSources)];
      for (size_t i = 0; i < std::size(kSources); ++i) {
        const Source& s = *kSources[i];
        auto& pass = progress.passes[i];
        at[i] = stage(db, s);
        if (pass && (at[i] != kWords || pass->last() != last_entry(db, s))) spent.push_back(std::move(pass));
        if (at[i] == kWords && !pass) {
          // Its words begin after those already in (a pass a start cut
          // short goes on).
          int64_t rows = one_int(db, "SELECT coalesce(max(id), 0) FROM " + s.rows());
          need_room(folder, static_cast<uint64_t>(rows) * kBytesPerRow);
          pass = std::make_unique<WordPass>(shared.path(), s, last_entry(db, s));
        }
      }
      for (size_t i = 0; i < std::size(kSources); ++i) {
        const Source& s = *kSources[i];
        auto& pass = progress.passes[i];
        if (at[i] == kAll) continue;
        if (at[i] == kClear) {
          if (empty_some(db, s.words(), end) && empty_some(db, s.rows(), end)) set_state(db, s, kCopy, 0);
        } else if (at[i] == kCopy) {
          int64_t last = one_int(db, std::string("SELECT coalesce(max(rowid), 0) FROM ") + s.table);
          need_room(folder, static_cast<uint64_t>(std::max<int64_t>(last - filled_to(db, s), 0)) * kBytesPerRow);
          copy_some(db, s, end, folder);
        } else {
          bool ready = false;
          try {
            ready = pass->ready();
          } catch (const DbError&) {
            spent.push_back(std::move(pass));
            throw;
          }
          if (!ready) {
            sorting = sorting ? sorting : pass.get();
            continue;
          }
          if (pass->put_some(db, end)) {
            set_state(db, s, kAll, kWhole);
            spent.push_back(std::move(pass));
          }
        }
        commit_step(shared, db, txn);
        return IndexStep::More;
      }
      if (!sorting) return IndexStep::Done;
    }
  }
  if (sorting) {
    // Nothing else to do: the step waits for a sort, holding nothing.
    try {
      sorting->ready(std::chrono::duration_cast<std::chrono::milliseconds>(kStepTime));
    } catch (const DbError&) {
      let_go();
      throw;
    }
    return IndexStep::More;
  }
  // This start's check, on a read transaction (the lock given back): a
  // table whose index disagrees with what it was made from starts over. It
  // runs on a lowered thread of its own, as a sort does: a thread lowered
  // cannot be raised again.
  std::vector<const Source*> disagree;
  in_background([&] {
    auto reader = shared.read();
    for (const Source* s : kSources)
      if (!agrees(reader.db(), *s)) disagree.push_back(s);
  }).get();
  if (!disagree.empty()) {
    let_go();
    auto lock = shared.lock();
    StepCommit commit(lock.db(), progress.log_frames);
    Txn txn(lock.db());
    for (const Source* s : disagree) start_over(lock.db(), *s);
    commit_step(shared, lock.db(), txn);
  }
  progress.checked = true;
  return IndexStep::More;
}

}  // namespace

IndexStep search_index_step(SharedDb& shared, IndexProgress& progress) {
  std::vector<std::unique_ptr<WordPass>> spent;
  IndexStep step = IndexStep::NoRoom;
  try {
    step = step_once(shared, progress, spent);
  } catch (const DbError& e) {
    if ((e.code & 0xff) != SQLITE_FULL) throw;
    // No room, by the index's count or the engine's: the passes let their
    // spill files and memory go (a pass is begun again once there is room),
    // and the free space seen is what the console says.
    const auto* counted = dynamic_cast<const NoRoom*>(&e);
    progress.free_seen = counted ? counted->free : free_disk_space(folder_of(shared.path()));
    progress.drop_passes();
  }
  bool fold = progress.log_frames >= kFoldFrames;
  for (auto& pass : progress.passes) fold = (pass && pass->log_let_go()) || fold;
  for (auto& pass : spent) fold = pass->log_let_go() || fold;
  spent.clear();
  if (fold) {
    fold_log(shared, progress.fold);
    progress.log_frames = 0;
  }
  return step;
}

void make_search_index_again(SharedDb& shared) {
  auto lock = shared.lock();
  Db& db = lock.db();
  Txn txn(db);
  // Everything under the index's names goes at once: an index the engine
  // cannot read cannot be emptied a batch at a time.
  for (const char* type : {"trigger", "view", "index"}) {
    Stmt st(db, "SELECT name FROM sqlite_master WHERE type = ?1");
    st.bind(1, type);
    std::vector<std::string> names;
    while (st.step())
      if (is_search_index_object(st.text(0))) names.push_back(st.text(0));
    for (const auto& n : names) db.exec("DROP " + std::string(type) + " " + quoted_identifier(n));
  }
  std::vector<std::pair<std::string, bool>> tables;
  {
    Stmt st(db, "SELECT name, coalesce(sql, '') LIKE 'CREATE VIRTUAL TABLE%' FROM sqlite_master WHERE type = 'table'");
    while (st.step())
      if (is_search_index_object(st.text(0))) tables.emplace_back(st.text(0), st.int64(1) != 0);
  }
  for (const auto& [name, is_virtual] : tables)
    if (is_virtual) drop_virtual_table(db, name);
  for (const auto& [name, is_virtual] : tables)
    if (!is_virtual && exists(db, name)) db.exec("DROP TABLE " + quoted_identifier(name));
  for (const auto& o : objects()) db.exec(o.sql);
  make_state_again(db);
  txn.commit();
}

void build_search_index(SharedDb& db) {
  IndexProgress progress;
  for (;;) {
    IndexStep step = search_index_step(db, progress);
    if (step == IndexStep::Done) return;
    if (step == IndexStep::NoRoom) throw NoRoom(kIndexRoom, progress.free_seen);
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
    if (to == 0 || stage(db_, *s) == kClear) continue;
    int64_t marked = db_.run("INSERT OR IGNORE INTO " + s->stale() + " (id) " + copy_differs(*s), {to});
    // Taking a row out costs the index about what putting it in does.
    if (marked * 2 > one_int(db_, "SELECT count(*) FROM " + s->rows())) start_over(db_, *s);
  }
  for (const auto& o : objects())
    if (is_trigger(o)) db_.exec(o.sql);
}

}  // namespace kestrova
