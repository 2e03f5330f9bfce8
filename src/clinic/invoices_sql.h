// The invoices' writes and reads, shared by the local commands and the
// hub's invoice routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "clinic/clinic_write.h"
#include "clinic/list_query.h"
#include "core/payloads.h"

namespace kestrova {

// "<invoice>-I01", "-I02", ... "-I100": position counted from 1.
std::string invoice_item_id(const std::string& invoice_id, size_t position);
// "Created invoice of total $<total, two decimals> for pet <pet>".
std::string invoice_audit_details(double total, const std::string& pet_id);

// The invoice writes of the page's commands and the hub's routes (see
// clinic_write.h). The create answers the invoice's id; it refuses a
// negative or non-finite amount and a total that is not finite, then
// inserts the invoice (the amounts summed in list order, status "unpaid",
// dated `created_at`) and its items. The payment marks the invoice paid
// whatever its status; an unknown id is refused with "Invoice not found"
// (not on a spoke, where the audit row is kept and the hub judges it).
std::string apply_create_invoice(const ClinicWrite& w, const CreateInvoicePayload& p, int64_t created_at);
void apply_pay_invoice(const ClinicWrite& w, const std::string& id);

JsonText list_invoices(Db& db, const ListArgs& list);
// The number of invoices list_invoices would answer for the same search;
// 0 when the query fails.
int64_t count_invoices(Db& db, const std::optional<std::string>& search);
JsonText list_invoice_items(Db& db, const std::string& invoice_id);

}  // namespace kestrova
