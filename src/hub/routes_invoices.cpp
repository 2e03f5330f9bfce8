/*
 * Lists invoices and their items, and records new invoices and payments sent to the hub. The reads
 * take a database reader and answer JSON. The writes first read the body, open a HubWrite for the
 * user named in it with the roles allowed, apply the change and commit before they answer.
 */
#include "clinic/invoices_sql.h"
#include "core/clock.h"
#include "core/payloads.h"
#include "core/write_frame.h"
#include "hub/answers.h"
#include "hub/hub_write.h"
#include "hub/json_body.h"
#include "hub/query.h"
#include "hub/routes.h"

namespace kestrova {

namespace {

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
  auto p = read_payload<CreateInvoicePayload>(r.http);
  HubWrite w(r, p.user_id, {kVet, kAdmin, kStaff});
  std::string id = apply_create_invoice(w.clinic(), p, unix_seconds_or_fail());
  w.commit(id);
  return id_answer(id);
}

HttpResponse hub_pay_invoice(HubRequest& r) {
  // Only the user comes from the body; the invoice to pay is the :id of the path.
  std::string user = JsonBody::read(r.http, "PayInvoicePayload").user_id();
  // kVet may create an invoice but is not in the list for paying one.
  HubWrite w(r, user, {kAdmin, kStaff});
  apply_pay_invoice(w.clinic(), r.id());
  w.commit();
  return status_answer(200);
}

}  // namespace

std::vector<HubRoute> invoice_routes() {
  return {
      {"GET", "/invoices", hub_get_invoices},
      {"GET", "/invoices/:id/items", hub_get_invoice_items},
      {"POST", "/invoices", hub_create_invoice},
      {"PATCH", "/invoices/:id/pay", hub_pay_invoice},
  };
}

}  // namespace kestrova
