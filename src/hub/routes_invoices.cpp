#include "clinic/invoices.h"
#include "hub/answers.h"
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

}  // namespace kestrova
