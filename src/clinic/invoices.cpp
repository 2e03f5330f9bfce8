// The page's invoice commands.
#include "clinic/commands.h"
#include "clinic/invoices_sql.h"
#include "core/clock.h"
#include "core/payloads.h"
#include "core/pending_changes.h"
#include "core/permission.h"

namespace kestrova {

namespace {

json create_invoice(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), {kVet, kAdmin, kStaff});
  int64_t created_at = unix_seconds_or_fail();
  // The payload carries the new id into both the queued request and the local insert, so the two
  // name the same invoice. It has no date field, so created_at goes to the local write separately.
  CreateInvoicePayload p{w.new_id("invoices"), a.text("petId"), a.invoice_items("items"), w.user()};
  // Queued before the checks: the hub judges a refused invoice on its own.
  if (w.spoke()) w.queue("/invoices", "POST", to_json_text(p));
  std::string id = apply_create_invoice(clinic_write(w), p, created_at);
  w.commit();
  return id;
}

JsonText get_invoices(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  // A missing limit is bound as -1, which SQLite reads as no limit. Limit 20 with offset 40 skips
  // 40 rows and answers at most 20.
  return list_invoices(r.db(), ListArgs::from(a));
}

// Checks the role on a plain read connection, without the network configuration load that
// ReadFrame adds.
json get_invoices_count(CommandContext& c, const Args& a) {
  auto r = c.state->db->read();
  check_permission(*c.state, r.db(), a.text("sessionToken"), kAllRoles);
  return count_invoices(r.db(), a.opt_text("search"));
}

// An id that names no invoice answers an empty array, not an error.
JsonText get_invoice_items(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return list_invoice_items(r.db(), a.text("invoiceId"));
}

json pay_invoice(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), {kAdmin, kStaff});
  const std::string& id = a.text("invoiceId");
  // The id is encoded so that it stays one segment of the path. This is queued before the local
  // update, which on a spoke accepts an id it does not know.
  if (w.spoke()) w.queue("/invoices/" + encode_path_segment(id) + "/pay", "PATCH", build_user_query_payload(w.user()));
  apply_pay_invoice(clinic_write(w), id);
  w.commit();
  return nullptr;
}

}  // namespace

CommandList invoice_commands() {
  // The argument names must match the ones the handlers ask for, and the reads are marked
  // Access::Read.
  return {
      {"create_invoice",
       {{"petId", ArgKind::Text}, {"items", ArgKind::InvoiceItems}, {"sessionToken", ArgKind::Text}},
       Run::Sync, create_invoice},
      {"get_invoices",
       {{"limit", ArgKind::OptInt},
        {"offset", ArgKind::OptInt},
        {"search", ArgKind::OptText},
        {"sessionToken", ArgKind::Text}},
       Run::Sync, get_invoices, Access::Read},
      {"get_invoices_count", {{"search", ArgKind::OptText}, {"sessionToken", ArgKind::Text}}, Run::Sync,
       get_invoices_count, Access::Read},
      {"get_invoice_items", {{"invoiceId", ArgKind::Text}, {"sessionToken", ArgKind::Text}}, Run::Sync,
       get_invoice_items, Access::Read},
      {"pay_invoice", {{"invoiceId", ArgKind::Text}, {"sessionToken", ArgKind::Text}}, Run::Sync, pay_invoice},
  };
}

}  // namespace kestrova
