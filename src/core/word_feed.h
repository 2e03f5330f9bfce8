// Rows handed from C++ to one SQL statement without a copy in between:
// `SELECT word, id FROM search_word_feed(?1)`, ?1 bound by bind_word_feed,
// reads the (word, rowid)s a WordFeed gives, in its order, until it has no
// more (for now). The search index puts its sorted words in so, one INSERT
// a step, which the engine appends in key order at the speed of one
// statement rather than of a statement a row.
#pragma once

#include <cstdint>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace kestrova {

class WordFeed {
 public:
  // The next row, or false when there is none (for now); `word` stays
  // valid until the next call.
  virtual bool next(std::string_view& word, int64_t& id) = 0;

 protected:
  ~WordFeed() = default;
};

// Binds `feed` to parameter `index` of a statement reading the table.
int bind_word_feed(sqlite3_stmt* st, int index, WordFeed* feed);

// Makes search_word_feed known on a connection.
int add_word_feed(sqlite3* db);

}  // namespace kestrova
