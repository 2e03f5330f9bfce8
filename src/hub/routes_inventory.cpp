#include "clinic/inventory_sql.h"
#include "core/payloads.h"
#include "core/write_frame.h"
#include "hub/answers.h"
#include "hub/hub_write.h"
#include "hub/json_body.h"
#include "hub/routes.h"

namespace kestrova {

namespace {

HttpResponse hub_get_inventory(HubRequest& r) {
  auto reader = r.state.db->read();
  return json_answer(list_inventory(reader.db()));
}

// The change travels, not the spoke's resulting stock, so adjustments from
// several devices add up on the hub. An unknown item answers 404; a result
// below zero or past the integer range 400.
HttpResponse hub_update_inventory_stock(HubRequest& r) {
  auto p = read_payload<AdjustStockPayload>(r.http);
  HubWrite w(r, p.user_id, {kAdmin, kVet});
  apply_update_inventory_stock(w.clinic(), r.id(), p);
  w.commit();
  return status_answer(200);
}

}  // namespace

std::vector<HubRoute> inventory_routes() {
  return {
      {"GET", "/inventory", hub_get_inventory},
      {"PATCH", "/inventory/:id", hub_update_inventory_stock},
  };
}

}  // namespace kestrova
