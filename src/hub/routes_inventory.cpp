#include "clinic/inventory.h"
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
  StockAdjustment adj = plan_stock_adjustment(w.db(), r.id(), p.change);
  apply_stock_adjustment(w.db(), p.user_id, r.id(), p.change, adj);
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
