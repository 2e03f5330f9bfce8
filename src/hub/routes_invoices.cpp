#include "clinic/invoices.h"
#include "core/clock.h"
#include "core/write_frame.h"
#include "hub/answers.h"
#include "hub/create_id.h"
#include "hub/hub_permission.h"
#include "hub/json_body.h"
#include "hub/pair_members.h"
#include "hub/query.h"
#include "hub/routes.h"

namespace kestrova {

HttpResponse hub_get_invoices(HubRequest& r) {
  ListQuery q = read_list_query(r.query());
  auto reader = r.state.db->read();
  return json_answer(list_invoices(reader.db(), q.args()));
}

HttpResponse hub_get_invoice_items(HubRequest& r) {
  auto reader = r.state.db->read();
  return json_answer(list_invoice_items(reader.db(), r.id()));
}

// The invoice and its items in one transaction, dated by the hub's clock
// (the spoke's time of creation does not travel).
HttpResponse hub_create_invoice(HubRequest& r) {
  JsonBody b = JsonBody::read(r.http, "CreateInvoicePayload");
  CreateInvoicePayload p{b.opt_text("id"), b.text("pet_id"), read_invoice_items(b, "items"), b.user_id()};
  auto lock = r.state.db->lock();
  require_hub_role(lock.db(), p.user_id, {kVet, kAdmin, kStaff});
  std::string id = create_id(lock.db(), p.id, "invoices");
  insert_invoice(lock.db(), id, p, unix_seconds_or_fail());
  return id_answer(id);
}

HttpResponse hub_pay_invoice(HubRequest& r) {
  std::string user = JsonBody::read(r.http, "PayInvoicePayload").user_id();
  auto lock = r.state.db->lock();
  require_hub_role(lock.db(), user, {kAdmin, kStaff});
  Txn txn = or_fail("Transaction error", [&] { return Txn(lock.db()); });
  mark_invoice_paid(lock.db(), user, r.id());
  or_fail("Failed to commit transaction", [&] { txn.commit(); });
  return status_answer(200);
}

}  // namespace kestrova
