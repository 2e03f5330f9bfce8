#include "clinic/invoices_sql.h"
#include "core/clock.h"
#include "core/write_frame.h"
#include "hub/answers.h"
#include "hub/hub_write.h"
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
  HubWrite w(r, p.user_id, {kVet, kAdmin, kStaff});
  std::string id = apply_create_invoice(w.clinic(), p, unix_seconds_or_fail());
  w.commit(id);
  return id_answer(id);
}

HttpResponse hub_pay_invoice(HubRequest& r) {
  std::string user = JsonBody::read(r.http, "PayInvoicePayload").user_id();
  HubWrite w(r, user, {kAdmin, kStaff});
  apply_pay_invoice(w.clinic(), r.id());
  w.commit();
  return status_answer(200);
}

}  // namespace kestrova
