#include "core/search_words.h"

#include "core/word_feed.h"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>

namespace kestrova {

namespace {

bool is_word_char(UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }

// Calls emit(word, start, end) for each run of word characters in `text`
// (its bytes [start, end) there), folded and cut at kMaxWordBytes (never
// inside a letter), in `word` (the caller's, so a scan of many rows
// allocates nothing). Bytes that are not UTF-8 part words, as blanks do.
// ASCII, most names and every phone, needs no ICU.
template <class F>
void for_each_word(std::string_view text, std::string& word, F&& emit) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  word.clear();
  bool full = false;
  int32_t first = 0;
  auto end_word = [&](int32_t at) {
    if (!word.empty()) emit(std::string_view(word), static_cast<size_t>(first), static_cast<size_t>(at));
    word.clear();
    full = false;
  };
  for (int32_t i = 0; i < n;) {
    int32_t at = i;
    if (s[i] < 0x80) {
      char c = static_cast<char>(s[i++]);
      bool upper = c >= 'A' && c <= 'Z';
      if (!upper && !(c >= 'a' && c <= 'z') && !(c >= '0' && c <= '9')) {
        end_word(at);
        continue;
      }
      if (word.empty()) first = at;
      full = full || word.size() + 1 > kMaxWordBytes;
      if (!full) word += upper ? static_cast<char>(c - 'A' + 'a') : c;
      continue;
    }
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !is_word_char(c)) {
      end_word(at);
      continue;
    }
    if (word.empty()) first = at;
    c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    char buf[U8_MAX_LENGTH];
    int32_t len = 0;
    U8_APPEND_UNSAFE(buf, len, c);
    full = full || word.size() + static_cast<size_t>(len) > kMaxWordBytes;
    if (!full) word.append(buf, static_cast<size_t>(len));
  }
  end_word(n);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The marks phones are written with between the groups of a number.
bool phone_mark(char c) { return c != '\0' && std::strchr(" \t()+-./", c); }

// Whether the marks between two groups of a phone's digits may join two
// numbers: a slash or a blank may, but never after an area code in
// brackets or a country code after '+', which belong to the number after
// them ("(555) 0199", "+1 555 0199").
bool between_numbers(std::string_view text, size_t group, size_t gap, size_t next) {
  std::string_view marks = text.substr(gap, next - gap);
  if (marks.find(')') != std::string_view::npos || (group > 0 && text[group - 1] == '+')) return false;
  return marks.find_first_of(" \t/") != std::string_view::npos;
}

// Calls ahead(digits) and behind(digits) for each number a phone holds.
// A run of digits and the marks phones are written with holds numbers,
// whatever words stand beside it ("555-0188 ext 12" holds 555-0188 and
// 12; "mobile 555-0144" and "555-0133 (work)" one each), several where
// slashes or blanks join them. Whether a blank parts two numbers or two
// groups of one ("555 0188") the text does not say, so each number is read
// on across the rest of its run: ahead gets the digits run together from
// the number's start to the run's end, behind those from the run's start
// to the number's end (each cut at kMaxWordBytes, away from that start or
// end). A typed number is found where it begins the one or ends the
// other: so each number, the whole run and numbers side by side are found
// from their start or end, never a number that starts and ends inside two.
template <class A, class B>
void for_each_number(std::string_view text, A&& ahead, B&& behind) {
  // (The caller's scan of many rows allocates nothing.)
  thread_local std::string digits;
  thread_local std::vector<size_t> starts;  // where each number's digits begin in `digits`
  for (size_t i = 0; i < text.size();) {
    if (!is_digit(text[i])) {
      ++i;
      continue;
    }
    digits.clear();
    starts.assign(1, 0);
    for (;;) {
      size_t group = i;
      for (; i < text.size() && is_digit(text[i]); ++i) digits += text[i];
      size_t gap = i;
      for (; i < text.size() && phone_mark(text[i]); ++i) {
      }
      if (i == text.size() || !is_digit(text[i])) break;
      if (between_numbers(text, group, gap, i)) starts.push_back(digits.size());
    }
    std::string_view all(digits);
    for (size_t n = 0; n < starts.size(); ++n) {
      size_t end = n + 1 < starts.size() ? starts[n + 1] : all.size();
      ahead(all.substr(starts[n], kMaxWordBytes));
      behind(all.substr(end - std::min(end, kMaxWordBytes), std::min(end, kMaxWordBytes)));
    }
  }
}

bool all_digits(std::string_view word) {
  return !word.empty() && std::all_of(word.begin(), word.end(), is_digit);
}

// The mark that begins a phone's digits written backwards: never a word
// character, so no typed word's beginning reaches it.
constexpr char kBackwards = '#';

std::string backwards(std::string_view digits) { return kBackwards + std::string(digits.rbegin(), digits.rend()); }

bool ends(std::string_view digits, std::string_view typed) {
  return digits.size() >= typed.size() && digits.substr(digits.size() - typed.size()) == typed;
}

bool begins(std::string_view word, std::string_view typed) { return word.substr(0, typed.size()) == typed; }

// What search_phone() puts before a phone: the tokenizer is handed each
// text alone, and reads a phone's digits only where it is told the text is
// one. Never a word character, and never typed (a NUL is refused, a
// control character parts words).
constexpr char kPhone = '\x01';

// Calls word(w) for each word of a phone, ahead(digits) and
// behind(digits) as for_each_number does: what both the index's words and
// the plain read of the tables take of a phone, so they find the same.
template <class W, class A, class B>
void phone_words(std::string_view phone, std::string& word, W&& each_word, A&& ahead, B&& behind) {
  for_each_word(phone, word, [&](std::string_view w, size_t, size_t) { each_word(w); });
  for_each_number(phone, ahead, behind);
}

// --- an earlier release's tokenizer ---------------------------------------

// The index of an earlier release was FTS5's, made with this tokenizer:
// FTS5 opens it only with its tokenizer known, also to drop it. Stored
// texts are split into entry_words; a query's strings are taken as they
// are.
int tokenizer_create(void*, const char**, int, Fts5Tokenizer** out) {
  static int the_one;
  *out = reinterpret_cast<Fts5Tokenizer*>(&the_one);
  return SQLITE_OK;
}

void tokenizer_delete(Fts5Tokenizer*) {}

int tokenize(Fts5Tokenizer*, void* ctx, int flags, const char* text, int bytes,
             int (*token)(void*, int, const char*, int, int, int)) {
  std::string_view t(text ? text : "", static_cast<size_t>(bytes));
  if (flags & FTS5_TOKENIZE_QUERY) return token(ctx, 0, t.data(), static_cast<int>(t.size()), 0, bytes);
  for (const auto& w : entry_words(t)) {
    int rc = token(ctx, 0, w.data(), static_cast<int>(w.size()), 0, bytes);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

fts5_api* fts5_of(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, &api, "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

// --- the SQL functions --------------------------------------------------

std::string_view text_of(sqlite3_value* v) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return std::string_view(p ? p : "", p ? static_cast<size_t>(sqlite3_value_bytes(v)) : 0);
}

// search_match(typed, phone, text...): 1 when the entry whose phone and
// texts follow is found by the typed words (blank-separated, as
// typed_words gave them).
std::vector<std::string> split_typed(std::string_view all) {
  std::vector<std::string> words;
  for (size_t i = 0; i < all.size();) {
    size_t end = std::min(all.find(' ', i), all.size());
    if (end > i) words.emplace_back(all.substr(i, end - i));
    i = end + 1;
  }
  return words;
}

void search_match(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 2) return sqlite3_result_error(ctx, "search_match(typed, phone, text...)", -1);
  std::string_view phone = text_of(argv[1]);
  const std::string_view* has_phone = sqlite3_value_type(argv[1]) == SQLITE_NULL ? nullptr : &phone;
  std::vector<std::string_view> texts;
  for (int i = 2; i < argc; ++i)
    if (sqlite3_value_type(argv[i]) != SQLITE_NULL) texts.push_back(text_of(argv[i]));
  // The typed words are split once a statement (they are a bound
  // parameter), not once a row.
  auto* typed = static_cast<std::vector<std::string>*>(sqlite3_get_auxdata(ctx, 0));
  if (typed) return sqlite3_result_int(ctx, entry_matches(*typed, has_phone, texts) ? 1 : 0);
  auto words = std::make_unique<std::vector<std::string>>(split_typed(text_of(argv[0])));
  bool found = entry_matches(*words, has_phone, texts);
  sqlite3_set_auxdata(ctx, 0, words.release(), [](void* p) { delete static_cast<std::vector<std::string>*>(p); });
  sqlite3_result_int(ctx, found ? 1 : 0);
}

void search_phone(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  std::string marked = kPhone + std::string(text_of(argv[0]));
  sqlite3_result_text(ctx, marked.data(), static_cast<int>(marked.size()), SQLITE_TRANSIENT);
}

int add_to_connection(sqlite3* db, const char**, const sqlite3_api_routines*) {
  static fts5_tokenizer tokenizer{tokenizer_create, tokenizer_delete, tokenize};
  if (fts5_api* api = fts5_of(db)) api->xCreateTokenizer(api, "kestrova_words", nullptr, &tokenizer, nullptr);
  int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  sqlite3_create_function_v2(db, "search_match", -1, flags, nullptr, search_match, nullptr, nullptr, nullptr);
  sqlite3_create_function_v2(db, "search_phone", 1, flags, nullptr, search_phone, nullptr, nullptr, nullptr);
  add_word_feed(db);
  return SQLITE_OK;
}

// Blanks and the marks phones are written with: what may lie between a
// country code and the rest of its number.
bool between_phone_parts(std::string_view gap) {
  return std::all_of(gap.begin(), gap.end(), [](char c) { return c != '\0' && std::strchr(" \t()-./", c); });
}

}  // namespace

bool blank_filter(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
  }
  return true;
}

std::vector<std::string> typed_words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  // A number of one to three digits right after a '+' is held back until
  // the next word tells whether it is a country code: the rest of a
  // number following it after blanks or phone marks.
  std::string code;
  size_t code_end = 0;
  auto keep = [&](std::string w) {
    if (out.size() < kMaxTypedWords) out.push_back(std::move(w));
  };
  for_each_word(text, word, [&](std::string_view w, size_t start, size_t end) {
    if (!code.empty()) {
      bool number_follows = all_digits(w) && between_phone_parts(text.substr(code_end, start - code_end));
      if (!number_follows) keep(code);
      code.clear();
    }
    if (start > 0 && text[start - 1] == '+' && all_digits(w) && w.size() <= 3) {
      code = std::string(w);
      code_end = end;
      return;
    }
    keep(std::string(w));
  });
  if (!code.empty()) keep(code);
  return out;
}

namespace {

// entry_words of `text`, appended to `out`.
void add_entry_words(std::string_view text, std::vector<std::string>& out) {
  thread_local std::string word;
  if (text.empty() || text.front() != kPhone) {
    for_each_word(text, word, [&](std::string_view w, size_t, size_t) { out.emplace_back(w); });
    return;
  }
  // (A number of one group is a word already: the index keeps a row's
  // word once.)
  auto add = [&](std::string_view w) { out.emplace_back(w); };
  phone_words(text.substr(1), word, add, add, [&](std::string_view digits) { out.push_back(backwards(digits)); });
}

}  // namespace

std::vector<std::string> entry_words(std::string_view text) {
  std::vector<std::string> out;
  add_entry_words(text, out);
  return out;
}

void all_entry_words(const std::vector<std::string_view>& texts, std::vector<std::string>& out) {
  out.clear();
  for (auto text : texts) add_entry_words(text, out);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

bool entry_matches(const std::vector<std::string>& typed, const std::string_view* phone,
                   const std::vector<std::string_view>& texts) {
  // One bit a typed word still to be found; an entry is read once, and
  // no further than it takes to find them all.
  uint32_t left = typed.size() >= 32 ? ~0u : (1u << typed.size()) - 1;
  auto find = [&](std::string_view word) {
    for (size_t i = 0; i < typed.size() && i < 32; ++i)
      if ((left >> i & 1) && begins(word, typed[i])) left &= ~(1u << i);
  };
  thread_local std::string word;
  for (auto text : texts) {
    for_each_word(text, word, [&](std::string_view w, size_t, size_t) { find(w); });
    if (left == 0) return true;
  }
  if (phone)
    phone_words(*phone, word, find, find, [&](std::string_view digits) {
      for (size_t i = 0; i < typed.size() && i < 32; ++i)
        if ((left >> i & 1) && all_digits(typed[i]) && ends(digits, typed[i])) left &= ~(1u << i);
    });
  return left == 0;
}

std::vector<std::string> index_terms(const std::string& typed) {
  std::vector<std::string> terms{typed};
  if (all_digits(typed)) terms.push_back(backwards(typed));
  return terms;
}

void register_search_words() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_auto_extension(reinterpret_cast<void (*)()>(add_to_connection)); });
}

}  // namespace kestrova
