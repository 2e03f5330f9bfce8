// The page's patient and owner pickers: the entries matching what the user
// has typed, a page at a time. A large clinic has 150,000 patients; moving
// them all into the page each time a form opens froze it for seconds, so
// every picker asks here instead, on each opening and keystroke, and a
// patient created a minute ago (here or pulled from the hub) is offered.
// Words are found through the search index (core/search_index.h), so a
// word few entries hold costs a few of them, not a read of every pet.
// Read-only.
//
// A search runs in two steps: the rowids of the matching entries, in the
// table's order, as far as the page reaches (each read from its row by the
// one rule, search_match, whichever road found it), then the page's
// entries by those rowids.
#include <algorithm>
#include <optional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clinic/commands.h"
#include "clinic/list_query.h"
#include "core/errors.h"
#include "core/search_index.h"
#include "core/search_words.h"

namespace kestrova {

namespace {

// A pet's entry: what the picker shows to tell two pets apart ("Max (Dog,
// Boxer) — Maria Lopez, 555-0199"); the owner's members are null for a pet
// whose owner row is gone.
constexpr Column kPetEntryColumns[] = {
    {"id", Member::Text},           {"name", Member::Text},
    {"species", Member::Text},      {"breed", Member::TextOrNull},
    {"owner_name", Member::TextOrNull}, {"owner_phone", Member::TextOrNull},
};
constexpr RowShape kPetEntry{"pets", kPetEntryColumns};

constexpr Column kOwnerEntryColumns[] = {
    {"id", Member::Text},
    {"name", Member::Text},
    {"phone", Member::TextOrNull},
};
constexpr RowShape kOwnerEntry{"owners", kOwnerEntryColumns};

// Whether pet `p` is found by the typed words ?W: by its own texts alone,
// or else with its owner's, whose row is read only then.
constexpr const char* kPetMatches =
    "(search_match(?W, NULL, p.name, p.species, p.breed) OR EXISTS (SELECT 1 FROM owners w WHERE w.id = p.owner_id "
    "AND search_match(?W, w.phone, p.name, p.species, p.breed, w.name)))";
constexpr const char* kOwnerMatches = "search_match(?W, o.phone, o.name)";

// The rows the index has not caught up with (search_index.h): marked pets,
// and the pets of marked owners, found from the marks.
constexpr const char* kMarkedPets =
    "SELECT id FROM pet_search_stale UNION ALL SELECT q.rowid FROM owner_search_stale m CROSS JOIN owners w ON "
    "w.rowid = m.id CROSS JOIN pets q ON q.owner_id = w.id";
// The pets of the owners the index finds for ?A.
constexpr const char* kPetsOfOwners =
    "SELECT q.rowid FROM owner_search s CROSS JOIN owners w ON w.rowid = s.rowid CROSS JOIN pets q ON q.owner_id = "
    "w.id WHERE owner_search MATCH ?A";

// `sql` with each ?<name> (one capital letter) replaced by its number.
std::string numbered(std::string sql, const std::vector<std::pair<char, int>>& names) {
  for (const auto& [name, n] : names) {
    std::string from = std::string("?") + name, to = "?" + std::to_string(n);
    for (size_t at; (at = sql.find(from)) != std::string::npos;) sql.replace(at, from.size(), to);
  }
  return sql;
}

// The words typed, as search_match takes them: blank-separated.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out.append(out.empty() ? "" : " ").append(w);
  return out;
}

// One statement giving matching rowids in ascending order.
struct Stream {
  std::unique_ptr<Stmt> st;
  bool more = true;
  int64_t head = 0;
  void next() {
    more = st->step();
    if (more) head = st->int64(0);
  }
};

// The first `need` rowids (all with need < 0) of the union of the streams,
// in ascending order.
std::vector<int64_t> merged(std::vector<Stream>& streams, int64_t need) {
  std::vector<int64_t> out;
  for (auto& s : streams) s.next();
  while (need < 0 || static_cast<int64_t>(out.size()) < need) {
    Stream* low = nullptr;
    for (auto& s : streams)
      if (s.more && (!low || s.head < low->head)) low = &s;
    if (!low) break;
    if (out.empty() || out.back() != low->head) out.push_back(low->head);
    low->next();
  }
  return out;
}

Stream stream(Db& db, const std::string& sql, std::vector<Value> params) {
  Stream s{std::make_unique<Stmt>(db, sql)};
  s.st->bind_all(params);
  return s;
}

// --- what the index tells of a typed word --------------------------------

// Rows the index is asked to count for a word, at most: beyond them, the
// count is judged from how far into the table they reached.
constexpr int64_t kCounted = 2000;

int64_t last_rowid(Db& db, const char* table) {
  Stmt st(db, std::string("SELECT max(rowid) FROM ") + table);
  return st.step() && !st.is_null(0) ? std::max<int64_t>(st.int64(0), 1) : 1;
}

// About how many rows of `index` (whose table's last rowid is `last`) the
// query finds: counted up to kCounted in rowid order, and past that judged
// by how far into the table they lay.
double counted(Db& db, const char* index, const std::string& query, int64_t last) {
  Stmt st(db, std::string("SELECT count(*), max(rowid) FROM (SELECT rowid FROM ") + index + " WHERE " + index +
                  " MATCH ?1 ORDER BY rowid LIMIT ?2)");
  st.bind_all({query, kCounted});
  if (!st.step()) return 0;
  int64_t n = st.int64(0);
  if (n < kCounted) return static_cast<double>(n);
  return static_cast<double>(n) * static_cast<double>(last) / static_cast<double>(std::max<int64_t>(st.int64(1), 1));
}

// How many of the index's rows hold a word the term begins (a row counted
// once a word): the index's own count of each word, summed, without
// gathering their rows. For terms longer than its prefixes. The table that
// reads those counts is made in the connection's temporary schema, inside
// the read's transaction, and goes with it (a fraction of a millisecond).
double term_rows(Db& db, const char* index, const std::string& term) {
  std::string vocab = std::string("temp.") + index + "_vocab";
  db.exec("CREATE VIRTUAL TABLE IF NOT EXISTS " + vocab + " USING fts5vocab(main, " + index + ", row)");
  std::string after = term;
  after.back() = static_cast<char>(static_cast<unsigned char>(after.back()) + 1);  // UTF-8 never holds 0xFF
  Stmt st(db, "SELECT sum(doc) FROM " + vocab + " WHERE term >= ?1 AND term < ?2");
  st.bind_all({term, after});
  return st.step() && !st.is_null(0) ? static_cast<double>(st.int64(0)) : 0;
}

// One typed word as one of the two indexes knows it: about how many rows
// hold it, and the query that reads them in order (cut to the index's
// prefixes when the word's own rows are many: they would be gathered whole
// before the first is read; search_match then keeps the rows it matches).
struct Found {
  double rows = 0;
  std::string query;
};

Found found(Db& db, const char* index, const std::string& word, int64_t last) {
  Found f;
  if (index_reads_in_order(word)) {
    f.query = index_query(word);
    f.rows = counted(db, index, f.query, last);
    return f;
  }
  for (const auto& term : index_terms(word)) f.rows += term_rows(db, index, term);
  f.query = index_query(word, f.rows >= kCounted);
  return f;
}

// The query finding rows that hold every one of the words.
std::string all_of(const std::vector<const Found*>& words) {
  std::string q;
  for (const Found* f : words) q.append(q.empty() ? "" : " AND ").append(f->query);
  return q;
}

// --- pets ------------------------------------------------------------------

// What reading a pet costs, in units of reading one pet's row by rowid: a
// look at its owner's row, an owner's pets found by the owner, an owner's
// id taken into a set, a pet's row read in the table's order.
constexpr double kOwnerLook = 10;
constexpr double kOwnersPets = 12;
constexpr double kOwnerInSet = 1.5;
constexpr double kPetInOrder = 0.5;

// The streams answering the typed words through the index, the cheapest
// of four ways by what the index tells of each word:
// - the rows holding one word, on either side (the pet's texts or its
//   owner's), gathered and each read in order;
// - the pets of the owners holding every word that no pet's own texts
//   hold, gathered alike;
// - the pets in order (those holding every word no owner holds, through
//   the index, or else every pet), each read until the page is full,
//   either as they come or only those whose owner is among the owners
//   holding every word no pet holds (their ids gathered first).
// Marked rows are read beside whichever is chosen.
std::vector<Stream> pet_streams(Db& db, const std::vector<std::string>& words, const std::string& typed,
                                int64_t need) {
  int64_t pets = last_rowid(db, "pets"), owners = last_rowid(db, "owners");
  double all = static_cast<double>(pets), per_owner = all / static_cast<double>(owners);
  std::vector<Found> own(words.size()), owner(words.size());
  for (size_t i = 0; i < words.size(); ++i) {
    own[i] = found(db, "pet_search", words[i], pets);
    owner[i] = found(db, "owner_search", words[i], owners);
  }
  double wanted = need < 0 ? all : static_cast<double>(need);
  // The share of pets a word's rows make.
  auto share = [&](double pet_rows, double owner_rows) { return std::min(1.0, (pet_rows + per_owner * owner_rows) / all); };

  // Words no owner holds, words no pet holds, and the others (a word held
  // by neither is in both: nothing but marked rows can hold it).
  std::vector<const Found*> own_only, owner_only;
  double either = 1;  // the share of pets the other words keep
  bool looks = false;
  for (size_t i = 0; i < words.size(); ++i) {
    if (owner[i].rows == 0) own_only.push_back(&own[i]);
    if (own[i].rows == 0) owner_only.push_back(&owner[i]);
    if (owner[i].rows > 0 && own[i].rows > 0) either *= share(own[i].rows, owner[i].rows), looks = true;
  }
  std::string own_query = all_of(own_only), owners_query = all_of(owner_only);
  double source = own_only.empty() ? all : counted(db, "pet_search", own_query, pets);
  double holders = owner_only.empty() ? 0 : counted(db, "owner_search", owners_query, owners);
  // Reading pets in order until `kept` of them fill the page, the owner's
  // row looked at for a `looked` share of those read.
  auto in_order = [&](double kept, double looked) {
    double read = kept > 0 ? std::min(source, wanted / kept) : source;
    return read * (kPetInOrder + looked * kOwnerLook);
  };
  // As they come: the words not held by the pets read are looked for in
  // the owner's row, for nearly every pet.
  double owner_words = 1;
  for (const Found* f : owner_only) owner_words *= share(0, f->rows);
  bool look = looks || !owner_only.empty();
  double best = in_order(either * owner_words, look ? 1 : 0);
  enum { AsTheyCome, OwnersSet, OneWord, OwnersPets } way = AsTheyCome;
  if (!owner_only.empty()) {
    // Only the pets of the set's owners are looked at further.
    double in_set = share(0, holders);
    double cost = kOwnerInSet * holders + in_order(either * in_set, in_set);
    if (cost < best) best = cost, way = OwnersSet;
    if (owner_only.size() > 1 && kOwnersPets * holders < best) best = kOwnersPets * holders, way = OwnersPets;
  }
  size_t word = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    double cost = own[i].rows + kOwnersPets * owner[i].rows;
    if (cost < best) best = cost, way = OneWord, word = i;
  }

  std::vector<Stream> out;
  std::string matches = numbered(kPetMatches, {{'W', 1}});
  std::string marked = std::string("SELECT p.rowid FROM pets p WHERE p.rowid IN (") + kMarkedPets + ") AND " + matches +
                       " ORDER BY p.rowid";
  if (way == OneWord || way == OwnersPets) {
    std::string gathered = way == OwnersPets ? numbered(kPetsOfOwners, {{'A', 2}})
                                             : "SELECT rowid FROM pet_search WHERE pet_search MATCH ?2 UNION ALL " +
                                                   numbered(kPetsOfOwners, {{'A', 2}});
    std::string query = way == OwnersPets ? owners_query : index_query(words[word]);
    out.push_back(stream(db,
                         "SELECT p.rowid FROM pets p WHERE p.rowid IN (" + gathered + " UNION ALL " + kMarkedPets +
                             ") AND " + matches + " ORDER BY p.rowid",
                         {typed, query}));
    return out;
  }
  // The pets in order, and with the owners' set only those of its owners
  // (the marked ones' among them: a marked row is read as it is now). The
  // '+' keeps the engine reading the pets in order, not by these owners.
  std::string holding;
  std::vector<Value> params{typed};
  if (way == OwnersSet) {
    params.emplace_back(owners_query);
    holding = "(+p.owner_id IN (SELECT w.id FROM owner_search s CROSS JOIN owners w ON w.rowid = s.rowid WHERE "
              "owner_search MATCH ?" + std::to_string(params.size()) +
              " UNION ALL SELECT w.id FROM owner_search_stale m CROSS JOIN owners w ON w.rowid = m.id) OR +p.rowid IN "
              "(SELECT id FROM pet_search_stale)) AND ";
  }
  if (own_only.empty()) {
    out.push_back(stream(db, "SELECT p.rowid FROM pets p WHERE " + holding + matches + " ORDER BY p.rowid", params));
    return out;
  }
  params.emplace_back(own_query);
  out.push_back(stream(db,
                       "SELECT p.rowid FROM pet_search s CROSS JOIN pets p ON p.rowid = s.rowid WHERE pet_search "
                       "MATCH ?" + std::to_string(params.size()) +
                           " AND s.rowid NOT IN (SELECT id FROM pet_search_stale) AND " + holding + matches +
                           " ORDER BY s.rowid",
                       params));
  out.push_back(stream(db, marked, {typed}));
  return out;
}

// --- owners ----------------------------------------------------------------

// The owners holding every word, in order through the index, and the
// marked ones beside them.
std::vector<Stream> owner_streams(Db& db, const std::vector<std::string>& words, const std::string& typed) {
  int64_t owners = last_rowid(db, "owners");
  std::vector<Found> each;
  for (const auto& w : words) each.push_back(found(db, "owner_search", w, owners));
  std::vector<const Found*> all;
  for (const auto& f : each) all.push_back(&f);
  std::string matches = numbered(kOwnerMatches, {{'W', 1}});
  std::vector<Stream> out;
  out.push_back(stream(db,
                       "SELECT o.rowid FROM owner_search s CROSS JOIN owners o ON o.rowid = s.rowid WHERE "
                       "owner_search MATCH ?2 AND s.rowid NOT IN (SELECT id FROM owner_search_stale) AND " +
                           matches + " ORDER BY s.rowid",
                       {typed, all_of(all)}));
  out.push_back(stream(db,
                       "SELECT o.rowid FROM owners o WHERE o.rowid IN (SELECT id FROM owner_search_stale) AND " +
                           matches + " ORDER BY o.rowid",
                       {typed}));
  return out;
}

// --- the commands ----------------------------------------------------------

struct Picker {
  const char* table;
  const char* alias;
  const char* entries;  // the entries of the rowids in the JSON array ?1, in order
  const char* matches;  // whether the row `alias` is found by the words ?W
  RowShape shape;
};

const Picker kPets{"pets", "p",
                   "SELECT p.id, p.name, p.species, p.breed, o.name, o.phone FROM pets p LEFT JOIN owners o ON o.id = "
                   "p.owner_id",
                   kPetMatches, kPetEntry};
const Picker kOwners{"owners", "o", "SELECT o.id, o.name, o.phone FROM owners o", kOwnerMatches, kOwnerEntry};

// The entries of `e` in the table's order whose texts every typed word
// finds (core/search_words.h), `only` (a condition with ?2) put before: read
// in order while the index is being built, or through it once it is whole;
// both roads keep a row by search_match, so they answer the same entries.
JsonText find(ReadFrame& r, const Picker& e, const Args& a, const std::string& only = "",
              std::optional<std::string> only_value = {}) {
  ListArgs list = ListArgs::from(a);
  std::string search = list.search.value_or("");
  if (search.find('\0') != std::string::npos) throw Refusal(RefusalKind::BadInput, kSearchNulText);
  std::string a_ = e.alias;
  std::string order = " ORDER BY " + a_ + ".rowid";
  std::vector<Value> params;
  if (only_value) params.emplace_back(*only_value);
  if (blank_filter(search)) {
    list.search.reset();
    return list_query(r.db(), e.entries + (only.empty() ? "" : " WHERE " + numbered(only, {{'V', 1}})) + order, "",
                      list, e.shape, params);
  }
  std::vector<std::string> words = typed_words(search);
  int64_t limit = list.limit.value_or(-1), offset = std::max<int64_t>(list.offset.value_or(0), 0);
  if (words.empty() || limit == 0) return {"[]", {}};
  int64_t need = limit < 0 ? -1 : offset + limit;
  std::string typed = joined(words);
  Db& db = r.db();
  std::vector<Stream> streams;
  if (only.empty() && search_index_ready(db, &e == &kPets)) {
    streams = &e == &kPets ? pet_streams(db, words, typed, need) : owner_streams(db, words, typed);
  } else {
    std::string sql = std::string("SELECT ") + e.alias + ".rowid FROM " + e.table + " " + a_ + " WHERE " +
                      (only.empty() ? "" : numbered(only, {{'V', 2}}) + " AND ") + numbered(e.matches, {{'W', 1}}) +
                      order;
    std::vector<Value> p{typed};
    if (only_value) p.emplace_back(*only_value);
    streams.push_back(stream(db, sql, p));
  }
  std::vector<int64_t> rowids = merged(streams, need);
  streams.clear();
  if (static_cast<int64_t>(rowids.size()) <= offset) return {"[]", {}};
  rowids.erase(rowids.begin(), rowids.begin() + offset);
  std::string ids = nlohmann::json(rowids).dump();
  return read_list(db, e.entries + (" WHERE " + a_ + ".rowid IN (SELECT value FROM json_each(?1))") + order, {ids},
                   e.shape);
}

// Pets in the table's order (rowid; the LEFT JOIN keeps pets whose owner
// row is gone), each typed word beginning a word of the pet's name,
// species or breed or of its owner's name or phone; `petId` narrows to one
// pet (a form that opens with it chosen).
JsonText find_pets(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  auto id = a.opt_text("petId");
  return id ? find(r, kPets, a, "p.id = ?V", *id) : find(r, kPets, a);
}

// Owners in the table's order, each typed word beginning a word of the
// name or the phone.
JsonText find_owners(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return find(r, kOwners, a);
}

}  // namespace

CommandList picker_commands() {
  return {
      {"find_pets",
       {{"search", ArgKind::OptText},
        {"petId", ArgKind::OptText},
        {"limit", ArgKind::OptInt},
        {"offset", ArgKind::OptInt},
        {"sessionToken", ArgKind::Text}},
       Run::Sync,
       find_pets,
       Access::Read},
      {"find_owners",
       {{"search", ArgKind::OptText},
        {"limit", ArgKind::OptInt},
        {"offset", ArgKind::OptInt},
        {"sessionToken", ArgKind::Text}},
       Run::Sync,
       find_owners,
       Access::Read},
  };
}

}  // namespace kestrova
