// The search index's sorted words: whatever order they come in and however
// little memory the sorter has (its pieces then kept in files), they come
// back each once, in (word, rowid) order, as std::sort puts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "core/db.h"
#include "core/word_feed.h"
#include "core/word_run.h"
#include "support/test_support.h"

using namespace kestrova;
using namespace kestrova::test;

namespace {

using Pairs = std::vector<std::pair<std::string, int64_t>>;

// A clinic's words: a few many rows share, phone digits few do, long ones,
// rowids far apart.
Pairs words_of(size_t rows, unsigned seed) {
  std::mt19937 random(seed);
  const char* shared[] = {"dog", "cat", "max", "maria", "lopez", "lop", "ångström", "z"};
  Pairs out;
  for (size_t r = 0; r < rows; ++r) {
    int64_t id = static_cast<int64_t>(r * 7 + (r % 3 == 0 ? 1000000000000 : 1));
    out.emplace_back(shared[random() % std::size(shared)], id);
    out.emplace_back(std::to_string(5550000 + random() % 100000), id);
    if (r % 17 == 0) out.emplace_back(std::string(64 + r % 2, 'w'), id);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  std::shuffle(out.begin(), out.end(), random);
  return out;
}

}  // namespace

TEST(WordSorter, GivesEveryWordBackOnceInOrderWhateverItsMemory) {
  TempDir tmp;
  struct Case {
    const char* name;
    size_t rows;
    size_t memory;  // the sorter's, for a piece and for what it keeps
  } cases[] = {
      {"nothing", 0, 1 << 20},
      {"one", 1, 1 << 20},
      {"all in memory", 3000, 1 << 20},
      {"pieces in memory", 3000, 16 << 10},
      {"pieces in files", 20000, 4 << 10},
      {"a piece a word", 50, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pairs in = words_of(c.rows, static_cast<unsigned>(c.rows));
    WordSorter sorter(tmp.path, c.memory);
    for (const auto& [w, id] : in) sorter.add(w, id);
    sorter.finish();
    Pairs out;
    std::string_view word;
    int64_t id = 0;
    while (sorter.next(word, id)) out.emplace_back(std::string(word), id);
    std::sort(in.begin(), in.end());
    EXPECT_EQ(out, in);
    EXPECT_FALSE(sorter.next(word, id));
  }
}

// A feed that fails part way (a spill file that cannot be read) fails the
// statement that reads it, with its text and code: nothing crosses the
// engine's own frames, and nothing of the statement is kept.
TEST(WordFeed, AFeedThatFailsFailsItsStatement) {
  TempDir tmp;
  Db db = Db::open(tmp.path / "feed.db");
  struct Failing : WordFeed {
    int64_t given = 0;
    bool next(std::string_view& word, int64_t& id) override {
      if (given == 2) throw DbError("cannot read the words' spill file", SQLITE_IOERR_READ);
      word = "word";
      id = ++given;
      return true;
    }
  } feed;
  db.exec("CREATE TABLE words (word TEXT, id INTEGER)");
  Stmt put(db, "INSERT INTO words (word, id) SELECT word, id FROM search_word_feed(?1)");
  bind_word_feed(put.handle(), 1, &feed);
  try {
    put.run();
    ADD_FAILURE() << "the statement went through";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot read the words' spill file"), std::string::npos) << e.what();
    EXPECT_EQ(e.code & 0xff, SQLITE_IOERR) << e.what();
  }
  EXPECT_EQ(one_int(db, "SELECT count(*) FROM words"), 0);
}
