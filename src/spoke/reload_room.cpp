#include "spoke/reload_room.h"

#include <algorithm>
#include <string>

#include "link/snapshot_tables.h"

namespace kestrova {

namespace {

uint64_t up(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

uint32_t varint_bytes(uint64_t v) {
  uint32_t n = 1;
  while (n < 9 && v >= (uint64_t{1} << (7 * n))) ++n;
  return n;
}

// The bytes the record format gives an integer (0 and 1 take none).
uint64_t integer_bytes(int64_t v) {
  if (v == 0 || v == 1) return 0;
  if (v >= -128 && v <= 127) return 1;
  if (v >= -32768 && v <= 32767) return 2;
  if (v >= -8388608 && v <= 8388607) return 3;
  if (v >= -2147483648LL && v <= 2147483647LL) return 4;
  if (v >= -(int64_t{1} << 47) && v < (int64_t{1} << 47)) return 6;
  return 8;
}

}  // namespace

uint64_t file_bound_for_text(uint64_t text) { return 4 * text + text / 16 + (uint64_t{1} << 20); }

uint64_t pull_peak_bound(const ActRoom& room, uint64_t kept, uint64_t text, uint64_t old_pages,
                         uint64_t page_size) {
  uint64_t pages = up(file_bound_for_text(text), page_size);
  uint64_t log = log_for_pages(std::max(old_pages, pages), page_size);
  return kept + room.growth(log, room.held().file + pages * page_size);
}

uint64_t cache_bytes(Db& db) {
  int64_t n = one_int(db, "PRAGMA cache_size");
  return n < 0 ? static_cast<uint64_t>(-n) * 1024 : static_cast<uint64_t>(n * one_int(db, "PRAGMA page_size"));
}

namespace {

// Where column `name` stands in the snapshot's record of `def`; past its
// last column when the snapshot does not carry it.
size_t position_of(const SyncTableDef& def, const std::string& name) {
  for (size_t c = 0; c < def.columns.size(); ++c)
    if (name == def.columns[c].name) return c;
  return def.columns.size();
}

}  // namespace

RowPages::RowPages(Db& db) : page_size_(static_cast<uint64_t>(one_int(db, "PRAGMA page_size"))) {
  for (const auto& def : sync_tables()) {
    Table t;
    // The row: every column of the table, those the snapshot does not
    // carry taken at their defaults' most (a number). A lone INTEGER
    // PRIMARY KEY is the rowid itself.
    Tree row;
    row.table = true;
    Stmt columns(db, "SELECT name, upper(type) = 'INTEGER' AND pk > 0, "
                     "(SELECT count(*) FROM pragma_table_info(?1) WHERE pk > 0) FROM pragma_table_info(?1) ORDER BY cid");
    columns.bind(1, std::string(def.member));
    while (columns.step()) {
      row.columns.push_back(position_of(def, columns.text(0)));
      if (columns.int64(1) && columns.int64(2) == 1) t.rowid_column = static_cast<int>(row.columns.back());
    }
    t.trees.push_back(row);
    Stmt indexes(db, "SELECT name FROM pragma_index_list(?1)");
    indexes.bind(1, std::string(def.member));
    while (indexes.step()) {
      Tree index;
      Stmt cols(db, "SELECT name FROM pragma_index_info(?1) ORDER BY seqno");
      cols.bind(1, indexes.text(0));
      while (cols.step()) index.columns.push_back(position_of(def, cols.text(0)));
      t.trees.push_back(index);
    }
    tables_.push_back(std::move(t));
  }
}

void RowPages::begin(size_t table) {
  table_ = table;
  // A column the snapshot leaves out keeps its default: at most a number.
  row_.assign(sync_tables()[table].columns.size() + 1, Value{1, 8});
  rowid_value_ = 0;
}

void RowPages::text(size_t column, size_t bytes) { row_[column] = {varint_bytes(2 * bytes + 13), bytes}; }

void RowPages::integer(size_t column, int64_t value) {
  row_[column] = {1, integer_bytes(value)};
  if (static_cast<int>(column) == tables_[table_].rowid_column) rowid_value_ = value;
}

void RowPages::real(size_t column) { row_[column] = {1, 8}; }

void RowPages::null(size_t column) { row_[column] = {1, 0}; }

void RowPages::end() {
  Table& t = tables_[table_];
  int64_t rowid = t.rowid_column >= 0 ? rowid_value_ : t.next_rowid++;
  for (Tree& tree : t.trees) {
    uint64_t header = 0, content = 0;
    for (size_t c : tree.columns) {
      // The INTEGER PRIMARY KEY is the rowid: its column holds NULL.
      Value v = tree.table && static_cast<int>(c) == t.rowid_column ? Value{1, 0} : row_[c];
      header += v.header;
      content += v.content;
    }
    if (!tree.table) {
      header += 1;  // the rowid closes an index's record
      content += integer_bytes(rowid);
    }
    add_cell(tree, varint_bytes(header + 1) + header + content, rowid);
  }
}

void RowPages::add_cell(Tree& tree, uint64_t payload, int64_t rowid) {
  const uint64_t u = page_size_;
  const uint64_t max_local = tree.table ? u - 35 : (u - 12) * 64 / 255 - 23;
  const uint64_t min_local = (u - 12) * 32 / 255 - 23;
  uint64_t local = payload;
  if (payload > max_local) {
    uint64_t surplus = min_local + (payload - min_local) % (u - 4);
    local = surplus <= max_local ? surplus : min_local;
    tree.overflow += up(payload - local, u - 4);
  }
  uint64_t cell = varint_bytes(payload) + (tree.table ? varint_bytes(static_cast<uint64_t>(rowid)) : 0) + local +
                  (payload > local ? 4 : 0) + 2 /* its pointer */;
  ++tree.cells;
  tree.bytes += cell;
  if (!tree.table) return;
  if (tree.cells > 1 && rowid <= tree.last_rowid) tree.in_order = false;
  tree.last_rowid = rowid;
  // Appended rows: a page is left as full as it gets, and the next cell
  // that does not fit begins a new one.
  if (tree.leaves == 0 || tree.used + cell > u - 8) {
    ++tree.leaves;
    tree.used = cell;
  } else {
    tree.used += cell;
  }
}

uint64_t RowPages::pages() const {
  const uint64_t u = page_size_;
  uint64_t pages = 0;
  for (const Table& t : tables_)
    for (const Tree& tree : t.trees) {
      if (tree.cells == 0) continue;
      uint64_t leaves = tree.table && tree.in_order ? tree.leaves : up(2 * tree.bytes, u - 8) + 1;
      // Above the leaves, a cell for each child: a child page's number and
      // a rowid, or a key as large as the leaves' on average; interior
      // pages at worst half full, a level at a time.
      uint64_t per_child = tree.table ? 4 + 9 + 2 : tree.bytes / tree.cells + 4;
      uint64_t interior = 0;
      for (uint64_t level = leaves; level > 1;) {
        uint64_t above = up(2 * level * per_child, u - 12);
        level = above < level ? above : level - 1;
        interior += level;
      }
      pages += leaves + interior + tree.overflow;
    }
  return pages;
}

}  // namespace kestrova
