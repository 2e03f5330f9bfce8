// The page's patient and owner pickers: the entries matching what the user
// has typed, a page at a time. A large clinic has 150,000 patients; moving
// them all into the page each time a form opens froze it for seconds, so
// every picker asks here instead, on each opening and keystroke, and a
// patient created a minute ago (here or pulled from the hub) is offered.
// Read-only.
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "clinic/commands.h"
#include "clinic/list_query.h"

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

// The words of a search: what lies between blanks and the marks an entry
// puts between its parts ("(", ")", ",", "—"), so a word copied from an
// entry with its marks still matches.
std::vector<std::string> search_words(std::string_view text) {
  static constexpr std::string_view kDash = "\xE2\x80\x94";  // U+2014, UTF-8
  std::vector<std::string> words;
  std::string word;
  auto end_word = [&] {
    if (!word.empty()) words.push_back(std::move(word));
    word.clear();
  };
  for (size_t i = 0; i < text.size();) {
    if (text.substr(i, kDash.size()) == kDash) {
      end_word();
      i += kDash.size();
      continue;
    }
    char c = text[i++];
    if (std::string_view(" \t\n\r\f\v(),").find(c) != std::string_view::npos) end_word();
    else word += c;
  }
  end_word();
  return words;
}

// A word of digits and the marks phones are written with: it also matches
// a phone written with other marks or blanks ("5550199" finds "555-0199").
// Answers its digits, or "" for any other word.
std::string phone_digits(std::string_view word) {
  std::string digits;
  for (char c : word) {
    if (c >= '0' && c <= '9') digits += c;
    else if (std::string_view("-.+/").find(c) == std::string_view::npos) return "";
  }
  return digits;
}

// digits_of(text): the text's ASCII digits alone (NULL stays NULL). A
// function of our own: a chain of replace() calls cost the search of a
// large clinic twice its time.
void digits_of(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const auto* s = sqlite3_value_text(argv[0]);
  std::string digits;
  for (int i = 0, n = sqlite3_value_bytes(argv[0]); i < n; ++i)
    if (s[i] >= '0' && s[i] <= '9') digits += static_cast<char>(s[i]);
  sqlite3_result_text(ctx, digits.data(), static_cast<int>(digits.size()), SQLITE_TRANSIENT);
}

// Makes digits_of known to the connection. Failing that, the query's
// preparation names the missing function.
void add_digits_of(Db& db) {
  sqlite3_create_function_v2(db.handle(), "digits_of", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                             nullptr, digits_of, nullptr, nullptr, nullptr);
}

// " WHERE" and one condition per word, each met by one of `columns` (LIKE,
// "%" and "_" matched as themselves) or, for a phone-like word, by the
// phone's digits. Every value is a bound parameter, numbered after
// `params`, which it extends. `first` is a condition put before the words.
std::string word_clause(std::string_view search, const std::vector<std::string_view>& columns,
                        std::string_view phone, std::string first, std::vector<Value>& params) {
  std::vector<std::string> conditions;
  if (!first.empty()) conditions.push_back(std::move(first));
  for (const auto& word : search_words(search)) {
    params.emplace_back(like_pattern(word));
    std::string n = std::to_string(params.size());
    std::string any;
    for (auto column : columns) {
      if (!any.empty()) any += " OR ";
      any.append(column).append(" LIKE ?").append(n).append(" ESCAPE '\\'");
    }
    std::string digits = phone_digits(word);
    if (!digits.empty()) {
      params.emplace_back("%" + digits + "%");
      any.append(" OR digits_of(").append(phone).append(") LIKE ?").append(std::to_string(params.size()));
    }
    conditions.push_back("(" + any + ")");
  }
  std::string out;
  for (const auto& c : conditions) out.append(out.empty() ? " WHERE " : " AND ").append(c);
  return out;
}

// The list's paging, its words taken out: they make a clause of their own.
ListArgs paging(const Args& a, std::string& words) {
  ListArgs list = ListArgs::from(a);
  words = list.search.value_or("");
  list.search.reset();
  return list;
}

// Pets in the table's order (the LEFT JOIN keeps pets the outer loop), each
// word found in the pet's name, species or breed or its owner's name or
// phone; `petId` narrows to one pet (a form that opens with it chosen).
JsonText find_pets(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  std::string words;
  ListArgs list = paging(a, words);
  std::vector<Value> params;
  std::string one;
  if (auto id = a.opt_text("petId")) {
    params.emplace_back(*id);
    one = "p.id = ?1";
  }
  std::string sql =
      "SELECT p.id, p.name, p.species, p.breed, o.name, o.phone FROM pets p LEFT JOIN owners o ON o.id = p.owner_id";
  sql += word_clause(words, {"p.name", "p.species", "p.breed", "o.name", "o.phone"}, "o.phone", std::move(one), params);
  add_digits_of(r.db());
  return list_query(r.db(), sql, "", list, kPetEntry, std::move(params));
}

// Owners in the table's order, each word found in the name or the phone.
JsonText find_owners(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  std::string words;
  ListArgs list = paging(a, words);
  std::vector<Value> params;
  std::string sql = "SELECT id, name, phone FROM owners";
  sql += word_clause(words, {"name", "phone"}, "phone", "", params);
  add_digits_of(r.db());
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
