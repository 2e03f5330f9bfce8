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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "clinic/commands.h"
#include "clinic/list_query.h"
#include "core/errors.h"
#include "core/search_index.h"
#include "core/search_lists.h"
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
// The pets of the owners whose rowids `owners` selects, found by search_match
// with the owner's row at hand (as kPetMatches finds them), in order.
std::string owners_pets(const std::string& owners) {
  return "SELECT q.rowid FROM (" + owners + ") h CROSS JOIN owners w ON w.rowid = h.value CROSS JOIN pets q ON "
         "q.owner_id = w.id WHERE search_match(?1, w.phone, q.name, q.species, q.breed, w.name) ORDER BY q.rowid";
}
// The ids of the owners whose rowids are in the JSON array ?H.
constexpr const char* kIdsOfOwners = "SELECT w.id FROM json_each(?H) h CROSS JOIN owners w ON w.rowid = h.value";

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

// A statement's rowids, in ascending order, each kept by its own
// search_match.
class Statement : public RowCursor {
 public:
  Statement(Db& db, const std::string& sql, const std::vector<Value>& params) : st_(db, sql) { st_.bind_all(params); }
  bool seek(int64_t at) override {
    if (done_) return false;
    if (started_ && row >= at) return true;
    started_ = true;
    while (st_.step())
      if ((row = st_.int64(0)) >= at) return true;
    return !(done_ = true);
  }

 private:
  Stmt st_;
  bool done_ = false;
};

// The rows the index gives, each kept by `keep` (its rowid ?2, the typed
// words ?1), and with `owners` only the pets whose owner's id is among
// them looked at.
class Checked : public RowCursor {
 public:
  Checked(Db& db, std::unique_ptr<RowCursor> rows, const std::string& keep, const std::string& typed,
          std::unordered_set<std::string> owners = {}, bool by_owner = false)
      : rows_(std::move(rows)), keep_(db, keep), owners_(std::move(owners)), by_owner_(by_owner) {
    keep_.bind(1, typed);
    if (by_owner_) owner_of_.emplace(db, "SELECT owner_id FROM pets WHERE rowid = ?1");
  }
  bool seek(int64_t at) override {
    if (done_) return false;
    if (started_ && row >= at) return true;
    started_ = true;
    for (bool more = rows_->seek(at); more; more = rows_->next()) {
      int64_t r = rows_->row;
      if (by_owner_ && !owned(r)) continue;
      keep_.reset();
      keep_.bind(2, r);
      if (keep_.step()) {
        row = r;
        return true;
      }
    }
    return !(done_ = true);
  }

 private:
  bool owned(int64_t r) {
    owner_of_->reset();
    owner_of_->bind(1, r);
    return owner_of_->step() && !owner_of_->is_null(0) && owners_.count(owner_of_->text(0)) > 0;
  }
  std::unique_ptr<RowCursor> rows_;
  Stmt keep_;
  std::unordered_set<std::string> owners_;
  bool by_owner_;
  std::optional<Stmt> owner_of_;
  bool done_ = false;
};

// The roads a search reads its matching rowids from, each in ascending
// order; the search takes their union (rows_in_any).
using Streams = std::vector<std::unique_ptr<RowCursor>>;

int64_t last_rowid(Db& db, const char* table) {
  return std::max<int64_t>(one_int(db, std::string("SELECT max(rowid) FROM ") + table), 1);
}

// --- what the index tells of the typed words -----------------------------

// What reading a row costs, in units of reading one pet's row by rowid: a
// pet's row read in the table's order, a row the index gave read and
// checked, a rowid read from the index, a look at a pet's owner's row, an
// owner's pets found by the owner, an owner's id taken into a set.
constexpr double kInOrder = 0.5;
constexpr double kLooked = 1;
constexpr double kIndexRow = 0.1;
constexpr double kOwnerLook = 10;
constexpr double kOwnersPets = 12;
constexpr double kOwnerInSet = 1.5;
// Rows of a word held under many stored words gathered at most: past
// them, the word is left to search_match on the rows read.
constexpr double kGatheredMost = 50000;

// Whether a word's rows are read from the index: in order side by side,
// or gathered when not too many.
bool readable(const Held& h) { return h.in_order() || h.rows <= kGatheredMost; }

// The rows holding every one of the words, rarest first.
std::unique_ptr<RowCursor> all_of(Db& db, const SearchSource& side, std::vector<const Held*> words) {
  std::sort(words.begin(), words.end(), [](const Held* a, const Held* b) { return a->rows < b->rows; });
  std::vector<std::unique_ptr<RowCursor>> each;
  for (const Held* h : words) each.push_back(rows_holding(db, side, *h));
  return rows_in_all(std::move(each));
}

// The rows of a side holding every one of several words (readable): about
// how many, what reading them all from the index costs, and when one of
// the words is held by few (counted), those rows, read once for the count
// and for whichever road takes them.
struct AllHeld {
  double rows = 0, cost = 0;
  std::optional<std::vector<int64_t>> read;
  std::unique_ptr<RowCursor> cursor(Db& db, const SearchSource& side, const std::vector<const Held*>& words) {
    return read ? rows_given(*read) : all_of(db, side, words);
  }
};

AllHeld all_held(Db& db, const SearchSource& side, const std::vector<const Held*>& words, RowSample& sample,
                 int64_t last) {
  AllHeld out;
  if (words.empty()) return out;
  // Each word's rows are read as far as the rarest's reach, skipping
  // ahead at most a few rows at a time; a gathered word's are read whole.
  double least = words.front()->rows;
  for (const Held* h : words) least = std::min(least, h->rows);
  for (const Held* h : words) out.cost += kIndexRow * (h->in_order() ? std::min(h->rows, 8 * least + 1) : h->rows);
  bool counted = false;
  std::vector<std::string> typed;
  for (const Held* h : words) counted = counted || h->counted, typed.push_back(h->typed);
  if (words.size() == 1) {
    out.rows = least;
  } else if (counted) {
    out.read = rows_of(*all_of(db, side, words));
    out.rows = static_cast<double>(out.read->size());
    out.cost = 0;
  } else {
    // Every word judged from the sample: together, as the sample says.
    out.rows = std::min(least, sample.share(typed) * static_cast<double>(last));
  }
  return out;
}

// --- pets ------------------------------------------------------------------

// The streams answering the typed words through the index, the cheapest
// of four ways by what the index tells of each word, each costed with the
// rows it reads until the page is full:
// - the pets holding one word, on either side (the pet's texts or its
//   owner's), gathered, each read in order;
// - the pets of the owners holding every word that no pet's own texts
//   hold, gathered, each read with its owner's row at hand;
// - the pets in order (those holding every word no owner holds, through
//   the index, or else every pet), each read until the page is full,
//   either as they come or only those whose owner is among the owners
//   holding every word no pet holds (their ids gathered first).
// Marked rows are read beside whichever is chosen.
Streams pet_streams(Db& db, const std::vector<std::string>& words, const std::string& typed, int64_t need) {
  int64_t pets = last_rowid(db, "pets"), owners = last_rowid(db, "owners");
  double all = static_cast<double>(pets), per_owner = all / static_cast<double>(owners);
  RowSample pet_sample(db, kPetSearch), owner_sample(db, kOwnerSearch);
  std::vector<Held> own, owner;
  for (const auto& w : words) {
    own.push_back(held(db, kPetSearch, w, pet_sample, pets));
    owner.push_back(held(db, kOwnerSearch, w, owner_sample, owners));
  }
  double wanted = need < 0 ? all : static_cast<double>(need);
  // The share of pets a word's rows make.
  auto share = [&](double pet_rows, double owner_rows) { return std::min(1.0, (pet_rows + per_owner * owner_rows) / all); };
  // How many of `rows` rows, each kept with chance `kept`, are read until
  // the page is full.
  auto read = [&](double rows, double kept) { return kept > 0 ? std::min(rows, wanted / kept) : rows; };

  // The words no owner holds that the index reads (streamed), the words
  // no pet holds that it reads (sought), and the share of pets each other
  // word keeps, whether its owner's row is looked at for it.
  std::vector<const Held*> streamed, sought;
  double others = 1, unsought = 1;  // the share the other words keep, and the owners' words not sought
  bool look = false;
  for (size_t i = 0; i < words.size(); ++i) {
    bool pet_only = owner[i].rows == 0, owner_only = own[i].rows == 0 && owner[i].rows > 0;
    if (pet_only && readable(own[i])) {
      streamed.push_back(&own[i]);
      continue;
    }
    double kept = share(own[i].rows, owner[i].rows);
    others *= kept;
    look = look || owner[i].rows > 0;
    if (owner_only && readable(owner[i])) sought.push_back(&owner[i]);
    else unsought *= kept;
  }
  bool through = !streamed.empty();
  AllHeld streams = all_held(db, kPetSearch, streamed, pet_sample, pets);
  AllHeld holding_all = all_held(db, kOwnerSearch, sought, owner_sample, owners);
  double source = through ? streams.rows : all, holders = holding_all.rows;
  // The pets in order until `kept` of them fill the page, the owner's row
  // looked at for a `looked` share of those read.
  auto in_order = [&](double kept, double looked, double each) {
    double n = read(source, kept);
    double index = through && source > 0 ? streams.cost * n / source : 0;
    return index + n * ((through ? kLooked : kInOrder) + each + looked * kOwnerLook);
  };
  double best = in_order(others, look ? 1 : 0, 0);
  enum { AsTheyCome, OwnersSet, OneWord, OwnersPets } way = AsTheyCome;
  if (!sought.empty()) {
    // Only the pets of the set's owners are looked at further (through
    // the index, each pet's owner's id read first).
    double in_set = share(0, holders);
    double set = holding_all.cost + kOwnerInSet * holders;
    double cost = set + in_order(unsought * in_set, in_set, through ? kLooked : 0);
    if (cost < best) best = cost, way = OwnersSet;
    // Their pets, each with its owner's row at hand.
    double theirs = holding_all.cost + kOwnersPets * holders;
    if (sought.size() > 1 && theirs < best) best = theirs, way = OwnersPets;
  }
  size_t word = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    // The pets holding it by their own texts, in order until the page is
    // full, the others' owner's rows looked at; its owners' pets, each
    // with its owner's row at hand.
    double kept = 1;
    bool looks = false;
    for (size_t j = 0; j < words.size(); ++j)
      if (j != i) kept *= share(own[j].rows, owner[j].rows), looks = looks || owner[j].rows > 0;
    double cost = own[i].rows + read(own[i].rows, kept) * (kLooked + (looks ? kOwnerLook : 0)) +
                  kOwnersPets * owner[i].rows;
    if (cost < best) best = cost, way = OneWord, word = i;
  }

  Streams out;
  std::string matches = numbered(kPetMatches, {{'W', 1}});
  out.push_back(std::make_unique<Statement>(
      db, std::string("SELECT p.rowid FROM pets p WHERE p.rowid IN (") + kMarkedPets + ") AND " + matches +
              " ORDER BY p.rowid",
      std::vector<Value>{typed}));
  if (way == OneWord) {
    if (own[word].rows > 0) {
      std::vector<Value> params{typed};
      std::string rows = in_ranges(own[word], "SELECT s.id FROM pet_search_words s", params);
      out.push_back(std::make_unique<Statement>(
          db, "SELECT p.rowid FROM pets p WHERE p.rowid IN (" + rows + ") AND " + matches + " ORDER BY p.rowid",
          params));
    }
    if (owner[word].rows > 0) {
      std::vector<Value> params{typed};
      std::string rows = in_ranges(owner[word], "SELECT s.id AS value FROM owner_search_words s", params);
      out.push_back(std::make_unique<Statement>(db, owners_pets(rows), params));
    }
    return out;
  }
  // The owners holding every word no pet holds, by rowid, as a JSON array.
  std::string holding;
  if (way == OwnersSet || way == OwnersPets)
    holding = nlohmann::json(rows_of(*holding_all.cursor(db, kOwnerSearch, sought))).dump();
  if (way == OwnersPets) {
    out.push_back(std::make_unique<Statement>(
        db, owners_pets("SELECT value FROM json_each(?2)"), std::vector<Value>{typed, holding}));
    return out;
  }
  // The pets in order, and with the owners' set only those of its owners.
  // The '+' keeps the engine reading the pets in order, not by these
  // owners.
  if (!through) {
    if (way == OwnersSet)
      out.push_back(std::make_unique<Statement>(db,
                                                "SELECT p.rowid FROM pets p WHERE +p.owner_id IN (" +
                                                    numbered(kIdsOfOwners, {{'H', 2}}) + ") AND " + matches +
                                                    " ORDER BY p.rowid",
                                                std::vector<Value>{typed, holding}));
    else
      out.push_back(std::make_unique<Statement>(db, "SELECT p.rowid FROM pets p WHERE " + matches + " ORDER BY p.rowid",
                                                std::vector<Value>{typed}));
    return out;
  }
  std::unordered_set<std::string> ids;
  if (way == OwnersSet) {
    Stmt st(db, numbered(kIdsOfOwners, {{'H', 1}}));
    st.bind(1, holding);
    while (st.step()) ids.insert(st.text(0));
  }
  out.push_back(std::make_unique<Checked>(db, streams.cursor(db, kPetSearch, streamed),
                                          "SELECT 1 FROM pets p WHERE p.rowid = ?2 AND " + matches, typed,
                                          std::move(ids), way == OwnersSet));
  return out;
}

// --- owners ----------------------------------------------------------------

// The owners holding every word, in order: through the index (the words
// it reads, the others left to search_match) or the table, whichever
// reads less; and the marked ones beside them.
Streams owner_streams(Db& db, const std::vector<std::string>& words, const std::string& typed, int64_t need) {
  int64_t owners = last_rowid(db, "owners");
  double all = static_cast<double>(owners), wanted = need < 0 ? all : static_cast<double>(need);
  RowSample sample(db, kOwnerSearch);
  std::vector<Held> each;
  for (const auto& w : words) each.push_back(held(db, kOwnerSearch, w, sample, owners));
  std::vector<const Held*> streamed;
  double kept = 1, every = 1;  // the share the words left to search_match keep, and every word
  for (const auto& h : each) {
    every *= std::min(1.0, h.rows / all);
    if (readable(h)) streamed.push_back(&h);
    else kept *= std::min(1.0, h.rows / all);
  }
  std::string matches = numbered(kOwnerMatches, {{'W', 1}});
  Streams out;
  out.push_back(std::make_unique<Statement>(
      db, "SELECT o.rowid FROM owners o WHERE o.rowid IN (SELECT id FROM owner_search_stale) AND " + matches +
              " ORDER BY o.rowid",
      std::vector<Value>{typed}));
  double walk = kInOrder * (every > 0 ? std::min(all, wanted / every) : all);
  AllHeld streams = all_held(db, kOwnerSearch, streamed, sample, owners);
  double source = streamed.empty() ? all : streams.rows;
  double n = kept > 0 ? std::min(source, wanted / kept) : source;
  double index = (source > 0 ? streams.cost * n / source : 0) + kLooked * n;
  if (streamed.empty() || walk <= index) {
    out.push_back(std::make_unique<Statement>(db, "SELECT o.rowid FROM owners o WHERE " + matches + " ORDER BY o.rowid",
                                              std::vector<Value>{typed}));
    return out;
  }
  out.push_back(std::make_unique<Checked>(db, streams.cursor(db, kOwnerSearch, streamed),
                                          "SELECT 1 FROM owners o WHERE o.rowid = ?2 AND " + matches, typed));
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
JsonText find(SharedDb& shared, ReadFrame& r, const Picker& e, const Args& a, const std::string& only = "",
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
  std::optional<std::vector<int64_t>> rowids;
  if (only.empty() && search_index_ready(db, &e == &kPets)) {
    try {
      Streams streams = &e == &kPets ? pet_streams(db, words, typed, need) : owner_streams(db, words, typed, need);
      rowids = rows_of(*rows_in_any(std::move(streams)), need);
    } catch (const DbError&) {
      // An index broken or gone (by the sqlite3 shell, say) is the keeper's
      // to make again; the tables answer the same meanwhile.
      shared.note_index_fault();
    }
  }
  if (!rowids) {
    std::string sql = std::string("SELECT ") + e.alias + ".rowid FROM " + e.table + " " + a_ + " WHERE " +
                      (only.empty() ? "" : numbered(only, {{'V', 2}}) + " AND ") + numbered(e.matches, {{'W', 1}}) +
                      order;
    std::vector<Value> p{typed};
    if (only_value) p.emplace_back(*only_value);
    Statement rows(db, sql, p);
    rowids = rows_of(rows, need);
  }
  if (static_cast<int64_t>(rowids->size()) <= offset) return {"[]", {}};
  rowids->erase(rowids->begin(), rowids->begin() + offset);
  std::string ids = nlohmann::json(*rowids).dump();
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
  return id ? find(*c.state->db, r, kPets, a, "p.id = ?V", *id) : find(*c.state->db, r, kPets, a);
}

// Owners in the table's order, each typed word beginning a word of the
// name or the phone.
JsonText find_owners(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return find(*c.state->db, r, kOwners, a);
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
