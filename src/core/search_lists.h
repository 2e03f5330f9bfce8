// Reading the pickers' search index (search_index.h) a typed word at a
// time, on a read transaction where it is ready: about how many rows of a
// side hold a word, and their rowids in ascending order, alone or only
// those holding every one of several words. A row "holds" a typed word
// when one of the words the index keeps for it begins with one of the
// word's terms (search_words.h: index_terms); the pickers then keep a row
// only by search_match on what it holds now, so what is read here only
// narrows what they look at.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/db.h"
#include "core/search_index.h"

namespace kestrova {

// Rows counted for a typed word, at most: past them, how many hold it is
// judged from a sample of rows.
inline constexpr int64_t kCounted = 2000;
// The most words stored under a typed word whose rows are read in rowid
// order side by side; under more, they are gathered whole and sorted.
inline constexpr size_t kFewWords = 16;

// A few hundred rows of what the index took in of one side, spread over
// the table, read once when first asked: what share of the side's rows
// hold some words.
class RowSample {
 public:
  RowSample(Db& db, const SearchSource& side) : db_(db), side_(side) {}
  // About the share of the side's rows holding every one of `typed` (one
  // sampled row counts half when none does).
  double share(const std::vector<std::string>& typed);

 private:
  Db& db_;
  const SearchSource& side_;
  std::optional<std::vector<std::vector<std::string>>> rows_;  // each row's words, sorted
};

// What the index holds of one typed word on one side.
struct Held {
  std::string typed;
  double rows = 0;       // about how many rows hold it
  bool counted = false;  // rows counted (fewer than kCounted), not judged
  // [from, to) of the stored words each term begins.
  std::vector<std::pair<std::string, std::string>> ranges;
  // The stored words under those ranges when there are kFewWords at most
  // (their rows are read in order side by side), else none.
  std::vector<std::string> words;
  bool in_order() const { return !words.empty() || rows == 0; }
};
// `last` is the side's table's last rowid (what a judged share is of).
Held held(Db& db, const SearchSource& side, const std::string& typed, RowSample& sample, int64_t last);

// Rowids in ascending order, each once, that skip ahead.
class RowCursor {
 public:
  virtual ~RowCursor() = default;
  // To the first rowid at or after `at` (never back): false once none is
  // left. A new cursor is before its first.
  virtual bool seek(int64_t at) = 0;
  bool next() {
    if (started_ && row == INT64_MAX) return false;
    return seek(started_ ? row + 1 : INT64_MIN);
  }
  int64_t row = INT64_MIN;

 protected:
  bool started_ = false;
};

// The rows holding a typed word: its stored words' rows read side by side,
// or (under many words) gathered and sorted first.
std::unique_ptr<RowCursor> rows_holding(Db& db, const SearchSource& side, const Held& word);
// The rows every cursor gives.
std::unique_ptr<RowCursor> rows_in_all(std::vector<std::unique_ptr<RowCursor>> cursors);
// The rows any cursor gives, each once.
std::unique_ptr<RowCursor> rows_in_any(std::vector<std::unique_ptr<RowCursor>> cursors);
// The rows given (in any order).
std::unique_ptr<RowCursor> rows_given(std::vector<int64_t> rows);
// Every rowid a cursor gives from where it is, up to `most` (all: -1).
std::vector<int64_t> rows_of(RowCursor& cursor, int64_t most = -1);

// `select`, a SELECT reading the side's words table as `s` (no WHERE),
// once for each of the word's ranges, joined by UNION ALL: each keeps the
// rows of `s` whose word lies in its range. The ranges' bounds are
// appended to `params`, numbered after those already there.
std::string in_ranges(const Held& word, const std::string& select, std::vector<Value>& params);

}  // namespace kestrova
