// The hub's full snapshot, read strictly: every one of the eleven lists
// present, every record member of its exact JSON kind, no member twice,
// integers never taken from floats. All or nothing: the first fault ends the
// reading with one text that says where it stopped.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "link/result.h"
#include "link/snapshot_tables.h"

namespace kestrova {

// One table's rows, flattened: row r's column c is cells[r * columns + c].
// Flags are stored as the integers 1 and 0, nulls as SQL NULL, so each cell
// binds as it is.
struct SyncTable {
  std::vector<Value> cells;
  size_t rows = 0;
};

struct SyncData {
  std::array<SyncTable, kSyncTableCount> tables;
};

// On failure, "<message> at line L column C".
Result<SyncData> parse_sync_data(std::string_view text);

// What the reader hands on as it goes: each member of a record by its
// column as soon as it is read (flags as 1 and 0, audit ids as integers,
// absent nullable members as null at the record's end), then the record's
// end. A text value is valid for the call only. The records of our hub's
// `recorded_changes` (link/snapshot_tables.h), when the answer holds them,
// come as those of list kRecordedChangesList.
class SyncSink {
 public:
  virtual ~SyncSink() = default;
  virtual void begin_record(size_t /*table*/) {}
  virtual void text(size_t column, std::string_view value) = 0;
  virtual void integer(size_t column, int64_t value) = 0;
  virtual void real(size_t column, double value) = 0;
  virtual void null(size_t column) = 0;
  // False stops the reading; the sink keeps its own reason.
  virtual bool end_record(size_t table) = 0;
};

// The snapshot's text handed over in pieces, in order: each call answers
// the next piece (any size; it stays valid until the next call), and an
// empty one at the end. A source that fails ends early and keeps its own
// reason: the reading then fails as on a text cut short.
using TextPieces = std::function<std::string_view()>;

// The same reading, one pass over the pieces as they come, handing each
// record to `sink` as it goes (none: the text is only checked). Succeeds
// when the text was read whole or the sink stopped it, else fails with the
// reading error, placed by line and column in the whole text. A sink sees
// the records of a text that fails later, so whatever it did must be
// undone by its owner (the pull reads inside its transaction and rolls it
// back). Nothing of the text is kept beyond the piece being read and the
// value being read in it.
Status read_sync_data(const TextPieces& next, SyncSink* sink);
Status read_sync_data(std::string_view text, SyncSink* sink);

// The same reading on a thread of its own (`next` is called there), while
// `sink`'s calls are made on the caller's thread a few batches of records
// behind, so what the sink does (the pull's inserts) and the reading go on
// side by side. Answers as read_sync_data.
Status read_sync_data_alongside(const TextPieces& next, SyncSink* sink);

}  // namespace kestrova
