/*
 * Lists the hub's queue, adds items, changes an item's status and removes items. Writes take the
 * user from the body and the item from the path, except a creation, whose id comes back from the
 * apply call. The answer is built only after commit, so a change that throws is not reported as
 * done.
 */
#include "clinic/queue_sql.h"
#include "core/payloads.h"
#include "hub/answers.h"
#include "hub/hub_write.h"
#include "hub/json_body.h"
#include "hub/routes.h"

namespace kestrova {

namespace {

// Also the spokes' ping: the body (their {"ping":true}) is not read.
HttpResponse hub_get_queue_items(HubRequest& r) {
  auto reader = r.state.db->read();
  return json_answer(list_queue_items(reader.db()));
}

HttpResponse hub_create_queue_item(HubRequest& r) {
  auto p = read_payload<CreateQueuePayload>(r.http);
  HubWrite w(r, p.user_id);
  std::string id = apply_create_queue_item(w.clinic(), p);
  w.commit(id);
  return id_answer(id);
}

HttpResponse hub_update_queue_item_status(HubRequest& r) {
  auto p = read_payload<UpdateQueueStatusPayload>(r.http);
  // No roles are listed for a status change or a creation; only the deletion names them, kAdmin
  // and kStaff.
  HubWrite w(r, p.user_id);
  apply_update_queue_item_status(w.clinic(), r.id(), p);
  w.commit();
  return status_answer(200);
}

HttpResponse hub_delete_queue_item(HubRequest& r) {
  auto user = JsonBody::read(r.http, "UserQuery").user_id();
  HubWrite w(r, user, {kAdmin, kStaff});
  apply_delete_queue_item(w.clinic(), r.id());
  w.commit();
  return status_answer(200);
}

}  // namespace

std::vector<HubRoute> queue_routes() {
  return {
      {"GET", "/queue", hub_get_queue_items},
      {"POST", "/queue", hub_create_queue_item},
      {"PATCH", "/queue/:id", hub_update_queue_item_status},
      {"DELETE", "/queue/:id", hub_delete_queue_item},
  };
}

}  // namespace kestrova
