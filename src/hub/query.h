// The paging and search values of the hub's searchable list routes, read
// from the query string as a form (application/x-www-form-urlencoded).
// A value that does not read refuses the request with 400 and
// "Failed to deserialize query string: <why>" before the handler runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clinic/list_query.h"
#include "link/result.h"

namespace kestrova {

struct ListQuery {
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
  std::optional<std::string> search;

  // The local list commands' shape: absent limit = none, offset = 0, an
  // empty search = none.
  ListArgs args() const { return {limit, offset, search}; }
};

struct PrescriptionListQuery {
  std::optional<std::string> pet_id;
  ListQuery list;
};

// `query` is the raw text after '?'. Throw HubRefusal (400).
ListQuery read_list_query(std::string_view query);
PrescriptionListQuery read_prescription_list_query(std::string_view query);

// A decimal signed 64-bit integer: one optional sign, then digits only;
// otherwise a BadInput failure saying why.
Result<int64_t> parse_query_integer(std::string_view text);

}  // namespace kestrova
