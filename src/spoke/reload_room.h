// What a pull's reload takes of the disk. How large the clinic's file comes
// out is known only as its rows go in, and differs from the snapshot's
// text by the clinic's shape: small rows keyed by uuids fill the file at
// about one and a half times their text (each id also in its index, the
// indexes filled in random order), long notes at about their text. So
// the reload looks at the disk as it goes, before what each look judges,
// and stops while the desk still has its room; a refusal names a room
// that holds whatever the clinic's shape: what the reload took until it
// stopped, and for the rows it had not put in a bound of the pages they
// can take, reckoned from their values the way the engine stores them.
#pragma once

#include <cstdint>
#include <vector>

#include "core/db.h"
#include "core/log_room.h"

namespace kestrova {

// The most file a snapshot of `text` bytes (its JSON, as decrypted) can
// make, for our schema: each value stored at most twice (its row and one
// index; no column is in two), in pages at worst half full.
uint64_t file_bound_for_text(uint64_t text);

// The room a pull with `kept` bytes of answer on the disk and `text` bytes
// of snapshot needs beyond what the desk held when it began, on a desk
// whose clinic tables take `old_pages` pages: the answer; the reload's
// log, which holds each page it zeroes or fills once (the rows' deletes
// overwrite the old clinic's pages, the new rows reuse them); and the
// file's growth once the log is folded in.
uint64_t pull_peak_bound(const ActRoom& room, uint64_t kept, uint64_t text, uint64_t old_pages,
                         uint64_t page_size);

// The bytes the engine's page cache may hold unwritten on `db`: what a
// commit's flush adds to the log at once.
uint64_t cache_bytes(Db& db);

// How often the reload looks at the disk while its rows go in: after this
// much of their text, or this many rows. Often, so that what it keeps free
// for the writes up to the next look is small.
inline constexpr uint64_t kReloadLookBytes = uint64_t{256} << 10;
inline constexpr uint64_t kReloadLookRows = 1024;
// What the rows may write between two looks: their pages at worst four
// times their text (each value twice, pages half full), and a row's cells
// and pointers, at most some 512 bytes a row at half full.
inline constexpr uint64_t kReloadLookMargin = uint64_t{2} << 20;
static_assert(4 * kReloadLookBytes + kReloadLookRows * 512 <= kReloadLookMargin);

// The pages the rows of a snapshot take, from their values, the way the
// engine stores them: each row in its table and in each of its indexes,
// with the cells' own bytes, the records spilt to overflow pages, and the
// interior pages above them. Rows appended by rowid fill their table's
// pages as the engine does (a new page when a cell does not fit); an
// index, filled in any order, is taken at half full.
class RowPages {
 public:
  // Reads the indexes of each snapshot table from `db`'s schema.
  explicit RowPages(Db& db);

  void begin(size_t table);
  void text(size_t column, size_t bytes);
  void integer(size_t column, int64_t value);
  void real(size_t column);
  void null(size_t column);
  void end();

  // The most pages the rows given so far take.
  uint64_t pages() const;

 private:
  struct Value {
    uint32_t header = 1;   // its serial type's bytes in the record header
    uint64_t content = 0;  // its bytes in the record
  };
  struct Tree {
    std::vector<size_t> columns;  // the record's columns; none: the table's row
    bool table = false;
    uint64_t cells = 0, bytes = 0, overflow = 0, leaves = 0, used = 0;
    bool in_order = true;
    int64_t last_rowid = 0;
  };
  struct Table {
    std::vector<Tree> trees;   // the table first, then its indexes
    int rowid_column = -1;     // an INTEGER PRIMARY KEY: the rowid itself
    int64_t next_rowid = 1;
  };
  void add_cell(Tree& tree, uint64_t payload, int64_t rowid);

  uint64_t page_size_ = 4096;
  std::vector<Table> tables_;
  size_t table_ = 0;
  std::vector<Value> row_;
  int64_t rowid_value_ = 0;
};

}  // namespace kestrova
