// The page's patient and owner pickers: the entries matching what the user
// has typed, a page at a time. A large clinic has 150,000 patients; moving
// them all into the page each time a form opens froze it for seconds, so
// every picker asks here instead, on each opening and keystroke, and a
// patient created a minute ago (here or pulled from the hub) is offered.
// Words are found through the search index (core/search_index.h), so a
// word few entries hold costs a few of them, not a read of every pet.
// Read-only.
#include <string>
#include <string_view>
#include <vector>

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

// The words typed, as search_match takes them: blank-separated.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out.append(out.empty() ? "" : " ").append(w);
  return out;
}

// The list's paging, its words taken out: they make a clause of their own.
// A NUL is refused, as a list's search refuses it.
ListArgs paging(const Args& a, std::vector<std::string>& words) {
  ListArgs list = ListArgs::from(a);
  std::string search = list.search.value_or("");
  if (search.find('\0') != std::string::npos) throw Refusal(RefusalKind::BadInput, kSearchNulText);
  words = typed_words(search);
  list.search.reset();
  return list;
}

// A picker's search: its table (`alias` in the SQL) with what its entry
// shows (`columns`, and `join` for the owner's), how search_match reads the
// entry's texts, and the rows that may hold a typed word according to the
// index (`candidates`, with the word's index query as :word), marked rows
// included.
struct Entries {
  const char* table;
  const char* alias;
  const char* columns;
  const char* join;
  const char* texts;
  RowShape shape;
  const char* candidates;
  const char* counts;  // about how many candidates ?1 has, each count at most ?2
};

const Entries kPets{
    "pets", "p", "p.id, p.name, p.species, p.breed, o.name, o.phone", " LEFT JOIN owners o ON o.id = p.owner_id",
    "p.name, p.species, p.breed, o.name, o.phone", kPetEntry,
    "SELECT rowid FROM pet_search WHERE pet_search MATCH :word UNION ALL SELECT rowid FROM pets WHERE owner_id IN "
    "(SELECT w.id FROM owner_search s JOIN owners w ON w.rowid = s.rowid WHERE owner_search MATCH :word) UNION ALL "
    "SELECT id FROM pet_search_stale UNION ALL SELECT rowid FROM pets WHERE owner_id IN (SELECT w.id FROM "
    "owner_search_stale m JOIN owners w ON w.rowid = m.id)",
    "SELECT (SELECT count(*) FROM (SELECT 1 FROM pet_search WHERE pet_search MATCH ?1 LIMIT ?2)) + 2 * (SELECT "
    "count(*) FROM (SELECT 1 FROM owner_search WHERE owner_search MATCH ?1 LIMIT ?2))"};

const Entries kOwners{"owners", "o", "o.id, o.name, o.phone", "", "o.name, o.phone", kOwnerEntry,
                      "SELECT rowid FROM owner_search WHERE owner_search MATCH :word UNION ALL SELECT id FROM "
                      "owner_search_stale",
                      "SELECT count(*) FROM (SELECT 1 FROM owner_search WHERE owner_search MATCH ?1 LIMIT ?2)"};

// How a search with the index whole is answered. The index gives the rows
// that may hold the typed word it finds fewest rows for, each then checked
// against every word; when even that word is in very many entries, the
// table's first rows are read in order first, where such words fill a page
// sooner than the index could list its rows.
constexpr int64_t kReadFirst = 5000;
// Fewer candidates than this are taken from the index at once.
constexpr int64_t kFewCandidates = 2000;
// An index count past this is as good as "many".
constexpr int64_t kCountAtMost = 50000;

// Whether the page lies among the table's first rows, or the table has no
// more: then reading the rows in order answers at once.
bool page_comes_first(Db& db, const Entries& e, const std::string& typed, const ListArgs& list) {
  if (!list.limit || *list.limit < 0) return false;
  int64_t need = *list.limit + list.offset.value_or(0);
  std::string first = std::string("(SELECT * FROM ") + e.table + " ORDER BY rowid LIMIT ?1) " + e.alias + e.join;
  Stmt st(db, "SELECT (SELECT count(*) FROM (SELECT 1 FROM " + first + " WHERE search_match(?2, " + e.texts +
                  ") LIMIT ?3)) >= ?3 OR NOT EXISTS (SELECT 1 FROM " + e.table + " ORDER BY rowid LIMIT 1 OFFSET ?1)");
  st.bind_all({kReadFirst, typed, need});
  return st.step() && st.int64(0) == 1;
}

// The typed word the index finds fewest rows for, and about how many.
std::pair<const std::string*, int64_t> rarest(Db& db, const Entries& e, const std::vector<std::string>& words) {
  const std::string* best = &words.front();
  int64_t fewest = -1;
  for (const auto& w : words) {
    Stmt st(db, e.counts);
    st.bind_all({index_query(w), kCountAtMost});
    int64_t n = st.step() ? st.int64(0) : 0;
    if (fewest < 0 || n < fewest) fewest = n, best = &w;
  }
  return {best, fewest};
}

// The entries of `e` in the table's order whose texts every typed word
// finds (core/search_words.h), `first` (a condition on them, with ?1) put
// before: read in order while the index is being built or the page comes
// first, else from the rows the index gives for the rarest word, each
// checked against every word, so both roads answer the same entries.
JsonText find(ReadFrame& r, const Entries& e, const std::vector<std::string>& words, const ListArgs& list,
              std::vector<Value> params, const std::string& first) {
  std::string a = e.alias;
  std::string sql = std::string("SELECT ") + e.columns + " FROM " + e.table + " " + a + e.join;
  std::vector<std::string> conditions;
  if (!first.empty()) conditions.push_back(first);
  if (!words.empty()) {
    std::string typed = joined(words);
    std::pair<const std::string*, int64_t> driver{nullptr, 0};
    if (first.empty() && search_index_ready(r.db(), &e == &kPets)) driver = rarest(r.db(), e, words);
    if (driver.first && (driver.second < kFewCandidates || !page_comes_first(r.db(), e, typed, list))) {
      params.emplace_back(index_query(*driver.first));
      std::string n = "?" + std::to_string(params.size()), in = e.candidates;
      for (size_t at; (at = in.find(":word")) != std::string::npos;) in.replace(at, 5, n);
      conditions.push_back(a + ".rowid IN (" + in + ")");
    }
    params.emplace_back(typed);
    conditions.push_back("search_match(?" + std::to_string(params.size()) + ", " + e.texts + ")");
  }
  for (const auto& c : conditions) sql.append(&c == &conditions.front() ? " WHERE " : " AND ").append(c);
  return list_query(r.db(), sql + " ORDER BY " + a + ".rowid", "", list, e.shape, std::move(params));
}

// Pets in the table's order (rowid; the LEFT JOIN keeps pets whose owner
// row is gone), each typed word beginning a word of the pet's name,
// species or breed or of its owner's name or phone; `petId` narrows to one
// pet (a form that opens with it chosen).
JsonText find_pets(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  std::vector<std::string> words;
  ListArgs list = paging(a, words);
  auto id = a.opt_text("petId");
  return find(r, kPets, words, list, id ? std::vector<Value>{*id} : std::vector<Value>{}, id ? "p.id = ?1" : "");
}

// Owners in the table's order, each typed word beginning a word of the
// name or the phone.
JsonText find_owners(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  std::vector<std::string> words;
  ListArgs list = paging(a, words);
  return find(r, kOwners, words, list, {}, "");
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
