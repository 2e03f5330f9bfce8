// The hub's full snapshot, read strictly: every one of the eleven lists
// present, every record member of its exact JSON kind, no member twice,
// integers never taken from floats. All or nothing: the first fault ends the
// reading with one text that says where it stopped.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"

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

struct SyncParse {
  std::optional<SyncData> data;
  std::string error;  // "<message> at line L column C" when data is empty
};

SyncParse parse_sync_data(std::string_view text);

}  // namespace kestrova
