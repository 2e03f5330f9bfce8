// How the pickers match what is typed against what an entry shows: one
// rule, used both by the search index's tokenizer and by the plain read of
// the tables that answers while the index is being built, so both answer
// the same entries.
//
// An entry's words are the runs of letters, marks and digits in its texts,
// folded to one case (ICU's simple case folding, code point by code point).
// A typed word matches when it begins one of the entry's words. A text
// written as phones are (digits and the marks ( ) + - . / and blanks)
// also counts its digits run together as a word, and a typed number also
// matches the end of those digits: "5550199" and "0199" both find
// "(555) 0199". Every typed word must match for an entry to be found; only
// the first kMaxTypedWords count.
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

// The words of what was typed, folded, each cut at kMaxWordBytes, at most
// kMaxTypedWords of them.
std::vector<std::string> typed_words(std::string_view text);

// The words the index keeps for one text of an entry, in order: its folded
// words, and for a phone-like text its digits run together and, marked
// with a leading '#', those digits backwards.
std::vector<std::string> entry_words(std::string_view text);

// Whether every typed word matches a word of one of the texts.
bool entry_matches(const std::vector<std::string>& typed, const std::vector<std::string_view>& texts);

// The index's query for one typed word: the words it begins, and for a
// number also the phone digits it ends.
std::string index_query(const std::string& typed);

// Makes the index's tokenizer ("kestrova_words") and the plain read's
// function search_match(typed, text...) known to every connection this
// process opens from now on. Typed words reach search_match as one text,
// separated by blanks.
void register_search_words();

}  // namespace kestrova
