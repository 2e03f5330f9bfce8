// The page's patient and owner pickers: the entries matching what the user
// has typed, a page at a time. A large clinic has 150,000 patients; moving
// them all into the page each time a form opens froze it for seconds, so
// every picker asks here instead, on each opening and keystroke, and a
// patient created a minute ago (here or pulled from the hub) is offered.
// Words are found through the search index the triggers keep
// (core/search_index.h), so a word few entries hold costs a few of them,
// not a read of every pet. Read-only.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <sqlite3.h>

#include "clinic/commands.h"
#include "clinic/list_query.h"
#include "core/errors.h"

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

// `text` with every letter in one case (Unicode simple case folding, one
// letter for one, as the search index folds them).
std::string folded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));  // kept as it is
      continue;
    }
    c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    out.append(buf, static_cast<size_t>(len));
  }
  return out;
}

// Whether `text`, folded, holds `word` (folded already). Text and word in
// ASCII alone (most names, every phone) are compared as they are read,
// with no folded copy.
bool holds(std::string_view text, std::string_view word) {
  bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; }) &&
               std::all_of(word.begin(), word.end(), [](char c) { return (c & 0x80) == 0; });
  if (!ascii) return folded(text).find(word) != std::string::npos;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [&](char a, char b) { return lower(a) == b; }) != text.end();
}

// has_word(word, text...): 1 when one of the texts, folded, holds `word`
// (folded already) as it is ("%" and "_" too). For the words too short for
// the index, checked on the rows the longer words left.
void has_word(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto text = [&](int i) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[i]));
    return std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(argv[i])));
  };
  std::string_view word = text(0);
  for (int i = 1; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    if (holds(text(i), word)) return sqlite3_result_int(ctx, 1);
  }
  sqlite3_result_int(ctx, 0);
}

// Makes has_word known to the connection. Failing that, the query's
// preparation names the missing function.
void add_has_word(Db& db) {
  sqlite3_create_function_v2(db.handle(), "has_word", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS,
                             nullptr, has_word, nullptr, nullptr, nullptr);
}

// Letters (code points) in a UTF-8 word.
size_t letters(std::string_view word) {
  return static_cast<size_t>(std::count_if(word.begin(), word.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// A word as an FTS5 string: between double quotes, each one inside
// doubled; every other character stands for itself.
std::string fts_string(std::string_view word) {
  std::string out = "\"";
  for (char c : word) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

// A picker's search index (core/search_index.h) and the columns of its
// rows that words are looked for in; its column phone_digits holds the
// phone's digits.
struct PickerIndex {
  const char* table;
  std::vector<const char*> columns;
};

const PickerIndex kPetIndex{"pet_search", {"name", "species", "breed", "owner_name", "owner_phone"}};
const PickerIndex kOwnerIndex{"owner_search", {"name", "phone"}};

// The conditions the words put on the index's row `s`, each word found in
// one of the columns or, written as phones are, in the phone's digits.
// Every value is a bound parameter, numbered after `params`, which it
// extends. The words of three letters or more (and, phone-like, of three
// digits or more) are found through the index, all in one MATCH; a shorter
// word is looked for in the row's texts.
std::vector<std::string> word_conditions(std::string_view search, const PickerIndex& index,
                                         std::vector<Value>& params, bool& matched) {
  std::vector<std::string> conditions;
  std::string match, columns, row_columns;
  for (auto c : index.columns) {
    columns.append(columns.empty() ? "{" : " ").append(c);
    row_columns.append(", s.").append(c);
  }
  columns += "}";
  for (const auto& word : search_words(search)) {
    if (word.find('\0') != std::string::npos) throw Refusal(RefusalKind::BadInput, kSearchNulText);
    std::string digits = phone_digits(word);
    if (letters(word) >= 3 && (digits.empty() || digits.size() >= 3)) {
      std::string any = columns + " : " + fts_string(word);
      if (!digits.empty()) any += " OR phone_digits : " + fts_string(digits);
      match.append(match.empty() ? "(" : " AND (").append(any).append(")");
      continue;
    }
    params.emplace_back(folded(word));
    std::string any = "has_word(?" + std::to_string(params.size()) + row_columns + ")";
    if (!digits.empty()) {
      params.emplace_back(digits);
      any += " OR instr(s.phone_digits, ?" + std::to_string(params.size()) + ") > 0";
    }
    conditions.push_back("(" + any + ")");
  }
  matched = !match.empty();
  if (matched) {
    params.emplace_back(match);
    conditions.push_back("s." + std::string(index.table) + " MATCH ?" + std::to_string(params.size()));
  }
  return conditions;
}

std::string where(const std::vector<std::string>& conditions) {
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

// Pets in the table's order (rowid; the LEFT JOIN keeps pets whose owner
// row is gone), each word found in the pet's name, species or breed or its
// owner's name or phone; `petId` narrows to one pet (a form that opens
// with it chosen). With no words the index is not needed.
JsonText find_pets(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  std::string words;
  ListArgs list = paging(a, words);
  std::vector<Value> params;
  std::vector<std::string> conditions;
  if (auto id = a.opt_text("petId")) {
    params.emplace_back(*id);
    conditions.push_back("p.id = ?1");
  }
  bool matched = false;
  auto found = word_conditions(words, kPetIndex, params, matched);
  std::string sql = "SELECT p.id, p.name, p.species, p.breed, o.name, o.phone FROM ";
  if (found.empty()) {
    sql += "pets p LEFT JOIN owners o ON o.id = p.owner_id" + where(conditions);
  } else {
    // Short words alone read the index's rows as a plain table: no lookup
    // through the FTS table for each.
    conditions.insert(conditions.end(), found.begin(), found.end());
    sql += std::string(matched ? "pet_search" : "pet_search_text") +
           " s JOIN pets p ON p.rowid = s.rowid LEFT JOIN owners o ON o.id = p.owner_id" + where(conditions) +
           " ORDER BY s.rowid";
    add_has_word(r.db());
  }
  return list_query(r.db(), sql, "", list, kPetEntry, std::move(params));
}

// Owners in the table's order, each word found in the name or the phone.
JsonText find_owners(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  std::string words;
  ListArgs list = paging(a, words);
  std::vector<Value> params;
  bool matched = false;
  auto found = word_conditions(words, kOwnerIndex, params, matched);
  std::string sql = "SELECT o.id, o.name, o.phone FROM ";
  if (found.empty()) {
    sql += "owners o";
  } else {
    sql += std::string(matched ? "owner_search" : "owner_search_text") + " s JOIN owners o ON o.rowid = s.rowid" +
           where(found) + " ORDER BY s.rowid";
    add_has_word(r.db());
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
