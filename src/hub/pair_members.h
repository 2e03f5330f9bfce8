// Body members whose entries are pairs, [item id, quantity] or
// [description, amount]: the list and each entry must be arrays of at least
// two entries (else 422); an entry of more than two is refused with 400, as
// a reader expecting a pair finds more than it can take.
#pragma once

#include <vector>

#include "core/command.h"
#include "hub/json_body.h"

namespace kestrova {

// [text, whole number]
std::vector<AdministeredItem> read_administered_items(const JsonBody& body, const char* name);
// [text, any number]; an integer amount is taken as a floating-point value.
std::vector<InvoiceItemInput> read_invoice_items(const JsonBody& body, const char* name);

}  // namespace kestrova
