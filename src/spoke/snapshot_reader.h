// The hub's full snapshot, read strictly: every one of the eleven lists
// present, every record member of its exact JSON kind, no member twice,
// integers never taken from floats. All or nothing: the first fault ends the
// reading with one text that says where it stopped.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "link/result.h"

namespace kestrova {

enum class SyncKind {
  Text,          // a JSON string
  NullableText,  // a string or null; absent reads as null
  Integer,       // a JSON number with no fraction or exponent, in int64
  Real,          // any JSON number
  Flag,          // true or false, kept as 1 or 0
  AuditId,       // an integer, or a string holding a decimal integer
};

struct SyncColumn {
  const char* name;
  SyncKind kind;
};

// One list of the snapshot: its member name, the record's name (for error
// texts), the table it refills, and the columns in the hub's member order.
struct SyncTableDef {
  const char* member;
  const char* record;
  std::span<const SyncColumn> columns;
};

inline constexpr size_t kSyncTableCount = 11;

// In the snapshot's member order, which is also the reload's insert order
// (parents first); the table is named like its member.
const std::array<SyncTableDef, kSyncTableCount>& sync_tables();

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
// end. A text value may be moved from.
class SyncSink {
 public:
  virtual ~SyncSink() = default;
  virtual void begin_record(size_t /*table*/) {}
  virtual void text(size_t column, std::string& value) = 0;
  virtual void integer(size_t column, int64_t value) = 0;
  virtual void real(size_t column, double value) = 0;
  virtual void null(size_t column) = 0;
  // False stops the reading; the sink keeps its own reason.
  virtual bool end_record(size_t table) = 0;
};

// The same reading, one pass, handing each record to `sink` as it goes
// (none: the text is only checked). Succeeds when the text was read whole
// or the sink stopped it, else fails with the reading error. A sink sees the
// records of a text that fails later, so whatever it did must be undone by
// its owner (the pull reads inside its transaction and rolls it back). The
// text is read as one contiguous buffer; where a fault stands is worked out
// only once there is one.
Status read_sync_data(std::string_view text, SyncSink* sink);

}  // namespace kestrova
