/*
 * Turns a typed word into ranges of stored words, judges how many rows fall under them, and hands
 * out the matching rowids through cursors that combine with one another. held() comes first: its
 * ranges, and its word list when that is short, decide how rows_holding() reads. The combining
 * cursors own the ones they are given and drive them through seek() alone, relying on each moving
 * forward in ascending order. A RowSample passed to several held() calls reads its rows once, at
 * the first word too common to count.
 */
#include "core/search_lists.h"

#include <algorithm>
#include <climits>

#include "core/search_words.h"

namespace kestrova {

namespace {

// Rows a sample reads: in blocks, spread over the table.
constexpr int64_t kSampleBlocks = 8;
constexpr int64_t kSampleBlockRows = 64;
// Steps a cursor takes forward before it looks its target up instead.
constexpr int kStepsBeforeSeek = 8;

// The first text after every text that begins with `term`.
std::string after(std::string term) {
  while (!term.empty() && static_cast<unsigned char>(term.back()) == 0xFF) term.pop_back();
  // Adding one to the last byte gives the range's open end: "rex" gives "rey", so the range takes
  // "rex" and "rexford" but not "rey". A trailing 0xFF cannot grow, so it was dropped first and
  // the byte before it is raised instead.
  if (!term.empty()) term.back() = static_cast<char>(static_cast<unsigned char>(term.back()) + 1);
  return term;
}

bool begins(std::string_view word, std::string_view term) { return word.substr(0, term.size()) == term; }

// The rows of one stored word, in order.
class WordRows : public RowCursor {
 public:
  WordRows(Db& db, const std::string& words, const std::string& word)
      : st_(db, "SELECT id FROM " + words + " WHERE word = ?1 AND id >= ?2 ORDER BY id") {
    st_.bind(1, word);
  }
  // From row 10, seek(12) is usually a step or two, while seek(90000) gives up after eight steps
  // and starts the query again at that id. The first call goes straight to the lookup, since ?2 is
  // not bound before it.
  bool seek(int64_t at) override {
    if (done_) return false;
    if (started_ && row >= at) return true;
    // Near targets are reached by stepping, far ones looked up.
    for (int i = 0; started_ && i < kStepsBeforeSeek; ++i) {
      if (!take(st_.step())) return false;
      if (row >= at) return true;
    }
    st_.reset();
    st_.bind(2, at);
    started_ = true;
    return take(st_.step());
  }

 private:
  bool take(bool stepped) {
    if (!stepped) return !(done_ = true);
    row = st_.int64(0);
    return true;
  }
  Stmt st_;
  // Stepping a finished SQLite statement can start it over, so the end is remembered here.
  bool done_ = false;
};

// Rowids gathered beforehand, sorted.
class Gathered : public RowCursor {
 public:
  // A row holding several words of the range was gathered once for each, hence the removal of
  // repeats.
  explicit Gathered(std::vector<int64_t> rows) : rows_(std::move(rows)) {
    std::sort(rows_.begin(), rows_.end());
    rows_.erase(std::unique(rows_.begin(), rows_.end()), rows_.end());
  }
  bool seek(int64_t at) override {
    started_ = true;
    // The search starts at the current position, not past it, so asking again for the same row
    // finds it, and a smaller target cannot move back.
    at_ = std::lower_bound(rows_.begin() + static_cast<std::ptrdiff_t>(at_), rows_.end(), at) - rows_.begin();
    if (at_ == rows_.size()) return false;
    row = rows_[at_];
    return true;
  }

 private:
  std::vector<int64_t> rows_;
  size_t at_ = 0;
};

// The rows any of several cursors gives.
class AnyOf : public RowCursor {
 public:
  explicit AnyOf(std::vector<std::unique_ptr<RowCursor>> each) : each_(std::move(each)), live_(each_.size(), true) {}
  // Cursors already at or past the target stay put, so only those behind move. With two standing
  // on 3 and 5, seek(4) might move the first to 7, and the answer is 5. A row that several give
  // comes out once, because next() then asks for the row after it.
  bool seek(int64_t at) override {
    if (started_ && row >= at) return true;
    started_ = true;
    bool any = false;
    for (size_t i = 0; i < each_.size(); ++i) {
      if (!live_[i]) continue;
      RowCursor& c = *each_[i];
      live_[i] = c.seek(at);
      if (!live_[i]) continue;
      row = any ? std::min(row, c.row) : c.row;
      any = true;
    }
    return any;
  }

 private:
  // Must stay declared before live_, whose length the constructor takes from it.
  std::vector<std::unique_ptr<RowCursor>> each_;
  std::vector<bool> live_;
};

// The rows every one of several cursors gives: each in turn skips to the
// furthest row another stands on.
class AllOf : public RowCursor {
 public:
  explicit AllOf(std::vector<std::unique_ptr<RowCursor>> each) : each_(std::move(each)) {}
  bool seek(int64_t at) override {
    if (done_) return false;
    if (started_ && row >= at) return true;
    started_ = true;
    // Over rows {2, 9} and {4, 9} the target climbs from 2 to 4 to 9, and a further round finds
    // both on 9. One cursor running out ends the whole, as no later row can be in all.
    for (int64_t target = at;;) {
      bool agreed = true;
      for (auto& c : each_) {
        if (!c->seek(target)) return !(done_ = true);
        if (c->row > target) target = c->row, agreed = false;
      }
      if (agreed) {
        row = target;
        return true;
      }
    }
  }

 private:
  std::vector<std::unique_ptr<RowCursor>> each_;
  bool done_ = false;
};

}  // namespace

double RowSample::share(const std::vector<std::string>& typed) {
  if (!rows_) {
    rows_.emplace();
    int64_t last = one_int(db_, std::string("SELECT max(id) FROM ") + side_.rows(), {});
    Stmt st(db_, std::string("SELECT ") + side_.values + " FROM " + side_.rows() + " WHERE id >= ?1 ORDER BY id LIMIT ?2");
    for (int64_t b = 0; b < kSampleBlocks; ++b) {
      st.reset();
      // With a last rowid of 8000 the blocks start at 0, 1000 and so on to 7000, giving 512 rows
      // at most.
      st.bind_all({last / kSampleBlocks * b, kSampleBlockRows});
      while (st.step()) {
        std::vector<std::string> words;
        for (int c = 0; c < st.column_count(); ++c)
          for (auto& w : entry_words(st.as_text(c))) words.push_back(std::move(w));
        std::sort(words.begin(), words.end());
        rows_->push_back(std::move(words));
      }
    }
  }
  if (rows_->empty()) return 0;
  std::vector<std::vector<std::string>> terms;
  for (const auto& t : typed) terms.push_back(index_terms(t));
  size_t hits = 0;
  for (const auto& words : *rows_) {
    bool all = true;
    for (size_t i = 0; all && i < terms.size(); ++i) {
      bool any = false;
      for (const auto& term : terms[i]) {
        // In sorted words, the first one not before the term begins with it if any does, so one
        // look is enough.
        auto w = std::lower_bound(words.begin(), words.end(), term);
        any = any || (w != words.end() && begins(*w, term));
      }
      all = any;
    }
    hits += all ? 1 : 0;
  }
  // With no hit among 512 rows the share is 0.5 / 512, about 0.001, so a rare word is not judged
  // to be absent.
  return (hits ? static_cast<double>(hits) : 0.5) / static_cast<double>(rows_->size());
}

Held held(Db& db, const SearchSource& side, const std::string& typed, RowSample& sample, int64_t last) {
  Held h;
  h.typed = typed;
  for (const auto& term : index_terms(typed)) h.ranges.emplace_back(term, after(term));
  std::string words = side.words();
  // The stored words, one look each, until there are too many to read
  // side by side.
  Stmt first(db, "SELECT word FROM " + words + " WHERE word >= ?1 AND word < ?2 ORDER BY word LIMIT 1");
  Stmt next(db, "SELECT word FROM " + words + " WHERE word > ?1 AND word < ?2 ORDER BY word LIMIT 1");
  std::vector<std::string> found;
  for (const auto& [from, to] : h.ranges) {
    first.reset();
    first.bind_all({from, to});
    if (!first.step()) continue;
    found.push_back(first.text(0));
    // Goes on to a seventeenth word, which tells too many from exactly sixteen; h.words then stays
    // empty and the rows are gathered instead.
    while (found.size() <= kFewWords) {
      next.reset();
      next.bind_all({found.back(), to});
      if (!next.step()) break;
      found.push_back(next.text(0));
    }
    if (found.size() > kFewWords) break;
  }
  if (found.empty()) {
    h.counted = true;
    return h;
  }
  if (found.size() <= kFewWords) h.words = found;
  Stmt count(db, "SELECT count(*) FROM (SELECT 1 FROM " + words + " WHERE word >= ?1 AND word < ?2 LIMIT ?3)");
  int64_t n = 0;
  for (const auto& [from, to] : h.ranges) {
    count.reset();
    // The limit shrinks by what earlier ranges gave, so the total stops at kCounted. Entries are
    // counted, so a row with two matching words counts twice.
    count.bind_all({from, to, kCounted - n});
    count.step();
    n += count.int64(0);
    if (n >= kCounted) break;
  }
  h.counted = n < kCounted;
  // A judged figure is never below kCounted, since that many entries were seen: 50 hits in 512
  // with a last rowid of 100000 give about 9766, while 5 hits give 977, raised to 2000.
  h.rows = h.counted ? static_cast<double>(n)
                     : std::max(static_cast<double>(kCounted), sample.share({typed}) * static_cast<double>(last));
  return h;
}

std::unique_ptr<RowCursor> rows_holding(Db& db, const SearchSource& side, const Held& word) {
  if (!word.words.empty()) {
    std::vector<std::unique_ptr<RowCursor>> each;
    for (const auto& w : word.words) each.push_back(std::make_unique<WordRows>(db, side.words(), w));
    return rows_in_any(std::move(each));
  }
  // Entries come in word order here, so their ids are unsorted until Gathered sorts them. A word
  // with nothing stored also ends here, with no rows.
  std::vector<int64_t> rows;
  Stmt st(db, "SELECT id FROM " + side.words() + " WHERE word >= ?1 AND word < ?2");
  for (const auto& [from, to] : word.ranges) {
    st.reset();
    st.bind_all({from, to});
    while (st.step()) rows.push_back(st.int64(0));
  }
  return std::make_unique<Gathered>(std::move(rows));
}

std::unique_ptr<RowCursor> rows_in_all(std::vector<std::unique_ptr<RowCursor>> cursors) {
  if (cursors.size() == 1) return std::move(cursors.front());
  return std::make_unique<AllOf>(std::move(cursors));
}

std::unique_ptr<RowCursor> rows_in_any(std::vector<std::unique_ptr<RowCursor>> cursors) {
  if (cursors.size() == 1) return std::move(cursors.front());
  return std::make_unique<AnyOf>(std::move(cursors));
}

std::unique_ptr<RowCursor> rows_given(std::vector<int64_t> rows) { return std::make_unique<Gathered>(std::move(rows)); }

// The limit is tested before next(), so the cursor stays on the last row returned and a later call
// carries on after it.
std::vector<int64_t> rows_of(RowCursor& cursor, int64_t most) {
  std::vector<int64_t> out;
  while ((most < 0 || static_cast<int64_t>(out.size()) < most) && cursor.next()) out.push_back(cursor.row);
  return out;
}

std::string in_ranges(const Held& word, const std::string& select, std::vector<Value>& params) {
  std::string out;
  for (const auto& [from, to] : word.ranges) {
    params.emplace_back(from);
    params.emplace_back(to);
    // With one value already in params, the first range uses ?2 and ?3 and the second ?4 and ?5.
    size_t n = params.size();
    out += (out.empty() ? "" : " UNION ALL ") + select + " WHERE s.word >= ?" + std::to_string(n - 1) +
           " AND s.word < ?" + std::to_string(n);
  }
  return out;
}

}  // namespace kestrova
