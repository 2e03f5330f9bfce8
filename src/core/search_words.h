// How the pickers match what is typed against what an entry shows: one
// rule, used both by the search index (the words it keeps of an entry)
// and by the plain read of the tables that answers while the index is
// being built, so both answer the same entries.
//
// An entry's words are the runs of letters, marks and digits in its texts,
// folded to one case (ICU's simple case folding, code point by code point).
// A typed word matches when it begins one of the entry's words. Each number
// written in a phone (a run of digits and the marks ( ) + - . / and blanks,
// whatever words stand beside it: "555-0188 ext 12" holds two; a run holds
// several where slashes or blanks join them) also counts its digits run
// together as a word, and a typed number also matches the end of those
// digits: "5550199" and "0199" both find "(555) 0199", "5550188" finds
// "555-0188 ext 12", "5550199" finds "555-0188 / 555-0199 / 555-0177", and
// "01711234567" and "1234567" find "0171/1234567" (an area code in brackets
// or a country code after '+' belongs to the number after it). Numbers side
// by side are read on from one into the next: digits typed across two match
// only when they start where a number starts or end where one ends. Only a
// phone's digits are read so: a number in a name is a word like any other
// ("42" does not find "1042"). A country code typed before a number ("+1
// 555 0199", "+44-20 7946") is not looked for, so a phone kept without its
// code is found by the number as dialled. Every typed word must match for
// an entry to be found; only the first kMaxTypedWords count.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;

namespace kestrova {

inline constexpr size_t kMaxTypedWords = 16;
// A word's bytes beyond this are not looked at, typed or stored.
inline constexpr size_t kMaxWordBytes = 64;

// Whether a filter is blank (nothing but white space): a blank filter asks
// for every entry, as a picker opening does. A filter that is not blank
// but has no word (marks, an emoji) asks for nothing.
bool blank_filter(std::string_view text);

// The words of what was typed, folded, each cut at kMaxWordBytes, at most
// kMaxTypedWords of them, a country code before a number left out.
std::vector<std::string> typed_words(std::string_view text);

// The words the index keeps for one text of an entry, in order: its folded
// words, and for a phone, for each number, the digits run together from its
// start to the end of their run and, marked with a leading '#' and
// backwards, from the run's start to its end. `text` is a phone when it
// was handed over as search_phone() gives it.
std::vector<std::string> entry_words(std::string_view text);

// The words the index keeps for an entry whose texts these are: each of
// their entry_words once, in byte order, in `out` (its room used again).
void all_entry_words(const std::vector<std::string_view>& texts, std::vector<std::string>& out);

// Whether every typed word matches a word of the phone (null: none) or of
// one of the texts.
bool entry_matches(const std::vector<std::string>& typed, const std::string_view* phone,
                   const std::vector<std::string_view>& texts);

// The index's words that a typed word's matches begin with (its terms):
// the word, and for a number the phone digits it ends, written backwards.
// A row holds a typed word when one of its entry_words begins with one of
// these.
std::vector<std::string> index_terms(const std::string& typed);

// Makes the SQL functions search_match(typed, phone, text...) and
// search_phone(phone), and the table of word_feed.h, known to every connection this process opens from
// now on, and the tokenizer "kestrova_words" an earlier release's index
// (FTS5) was made with, so that an upgrade drops it as any table. Typed
// words reach search_match as one text, separated by blanks;
// search_phone(phone) is how a phone is handed to entry_words (NULL stays
// NULL).
void register_search_words();

}  // namespace kestrova
