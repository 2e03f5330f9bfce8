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

// Pets in the table's order (rowid; the LEFT JOIN keeps pets whose owner
// row is gone), each typed word beginning a word of the pet's name,
// species or breed or of its owner's name or phone (core/search_words.h);
// `petId` narrows to one pet (a form that opens with it chosen). Through
// the search index once it holds every row, else by reading every pet: the
// same entries either way.
JsonText find_pets(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  std::vector<std::string> words;
  ListArgs list = paging(a, words);
  std::vector<Value> params;
  std::vector<std::string> conditions;
  if (auto id = a.opt_text("petId")) {
    params.emplace_back(*id);
    conditions.push_back("p.id = ?1");
  }
  if (!words.empty() && search_index_ready(r.db(), true)) {
    // A word found in the pet's own entry or in its owner's: through the
    // index, or for a row marked since it was indexed, in the row itself.
    for (const auto& w : words) {
      params.emplace_back(index_query(w));
      params.emplace_back(w);
      std::string q = "?" + std::to_string(params.size() - 1), t = "?" + std::to_string(params.size());
      conditions.push_back(
          "p.rowid IN (SELECT rowid FROM pet_search WHERE pet_search MATCH " + q +
          " AND rowid NOT IN (SELECT id FROM pet_search_stale) UNION ALL SELECT m.id FROM pet_search_stale m JOIN "
          "pets x ON x.rowid = m.id WHERE search_match(" + t + ", x.name, x.species, x.breed) UNION ALL SELECT "
          "q.rowid FROM owner_search s JOIN owners w ON w.rowid = s.rowid JOIN pets q ON q.owner_id = w.id WHERE "
          "owner_search MATCH " + q + " AND s.rowid NOT IN (SELECT id FROM owner_search_stale) UNION ALL SELECT "
          "q.rowid FROM owner_search_stale m JOIN owners w ON w.rowid = m.id JOIN pets q ON q.owner_id = w.id WHERE "
          "search_match(" + t + ", w.name, w.phone))");
    }
  } else if (!words.empty()) {
    params.emplace_back(joined(words));
    conditions.push_back("search_match(?" + std::to_string(params.size()) +
                         ", p.name, p.species, p.breed, o.name, o.phone)");
  }
  std::string sql =
      "SELECT p.id, p.name, p.species, p.breed, o.name, o.phone FROM pets p LEFT JOIN owners o ON o.id = p.owner_id";
  for (const auto& cond : conditions) sql.append(&cond == &conditions.front() ? " WHERE " : " AND ").append(cond);
  return list_query(r.db(), sql + " ORDER BY p.rowid", "", list, kPetEntry, std::move(params));
}

// Owners in the table's order, each typed word beginning a word of the
// name or the phone.
JsonText find_owners(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  std::vector<std::string> words;
  ListArgs list = paging(a, words);
  std::string sql = "SELECT o.id, o.name, o.phone FROM owners o";
  std::vector<Value> params;
  if (!words.empty() && search_index_ready(r.db(), false)) {
    std::string match;
    for (const auto& w : words) match.append(match.empty() ? "" : " AND ").append(index_query(w));
    params.emplace_back(match);
    params.emplace_back(joined(words));
    sql += " WHERE o.rowid IN (SELECT rowid FROM owner_search WHERE owner_search MATCH ?1 AND rowid NOT IN (SELECT id "
           "FROM owner_search_stale) UNION ALL SELECT m.id FROM owner_search_stale m JOIN owners w ON w.rowid = m.id "
           "WHERE search_match(?2, w.name, w.phone)) ORDER BY o.rowid";
  } else if (!words.empty()) {
    params.emplace_back(joined(words));
    sql += " WHERE search_match(?1, o.name, o.phone) ORDER BY o.rowid";
  }
  return list_query(r.db(), sql, "", list, kOwnerEntry, std::move(params));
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
