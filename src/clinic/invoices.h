// Invoice rows: shared by the local commands and the hub's routes. The
// caller holds the database lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "clinic/list_query.h"
#include "core/payloads.h"

namespace kestrova {

// "<invoice>-I01", "-I02", ... "-I100": position counted from 1.
std::string invoice_item_id(const std::string& invoice_id, size_t position);
// "Created invoice of total $<total, two decimals> for pet <pet>".
std::string invoice_audit_details(double total, const std::string& pet_id);

// In one transaction: refuses a negative or non-finite amount and a total
// that is not finite, inserts the invoice (the amounts summed in list order)
// and its items, and appends the audit row as p.user_id.
void insert_invoice(Db& db, const std::string& id, const CreateInvoicePayload& p, int64_t created_at);

json list_invoices(Db& db, const ListArgs& list);
// The number of invoices list_invoices would answer for the same search;
// 0 when the query fails.
int64_t count_invoices(Db& db, const std::optional<std::string>& search);
json list_invoice_items(Db& db, const std::string& invoice_id);

// Marks the invoice paid whatever its status and appends the audit row.
// An id that names no invoice is refused "Invoice not found" with nothing
// written, unless `spoke` (the hub judges it then; the audit row is kept).
void mark_invoice_paid(Db& db, std::string_view user_id, const std::string& id, bool spoke = false);

}  // namespace kestrova
