/*
 * Serves the pet list, two batch lookups and the creation, change and deletion of a pet. The
 * lookups are POSTs whose ids travel in a JSON body, yet they only read. The writes take the
 * acting user from the body, so it is read before HubWrite is opened, and they answer only after
 * commit has returned.
 */
#include "clinic/pets_sql.h"
#include "core/payloads.h"
#include "hub/answers.h"
#include "hub/hub_write.h"
#include "hub/json_body.h"
#include "hub/query.h"
#include "hub/routes.h"

namespace kestrova {

namespace {

HttpResponse hub_get_pets(HubRequest& r) {
  ListQuery q = read_list_query(r.query());
  auto reader = r.state.db->read();
  return json_answer(list_pets(reader.db(), q.args()));
}

HttpResponse hub_get_pets_by_owner_ids(HubRequest& r) {
  // These ids name owners, though the body has the same shape as for by-ids, where they name pets.
  auto ids = JsonBody::read(r.http, "BatchIdsPayload").texts("ids");
  auto reader = r.state.db->read();
  return json_answer(pets_by_owner_ids(reader.db(), ids));
}

HttpResponse hub_get_pets_by_ids(HubRequest& r) {
  auto ids = JsonBody::read(r.http, "BatchIdsPayload").texts("ids");
  auto reader = r.state.db->read();
  return json_answer(pets_by_ids(reader.db(), ids));
}

HttpResponse hub_create_pet(HubRequest& r) {
  auto p = read_payload<CreatePetPayload>(r.http);
  HubWrite w(r, p.user_id);
  std::string id = apply_create_pet(w.clinic(), p);
  // The new id goes to commit as well as to the answer; the change and the deletion commit without
  // one, their id being in the path.
  w.commit(id);
  return id_answer(id);
}

HttpResponse hub_update_pet(HubRequest& r) {
  auto p = read_payload<UpdatePetPayload>(r.http);
  HubWrite w(r, p.user_id, {kAdmin, kStaff, kVet});
  apply_update_pet(w.clinic(), r.id(), p);
  w.commit();
  return status_answer(200);
}

HttpResponse hub_delete_pet(HubRequest& r) {
  auto user = JsonBody::read(r.http, "UserQuery").user_id();
  HubWrite w(r, user, {kAdmin});
  apply_delete_pet(w.clinic(), r.id());
  w.commit();
  // The purged records' files stay on disk, as on the page's side.
  return status_answer(200);
}

}  // namespace

std::vector<HubRoute> pet_routes() {
  return {
      {"GET", "/pets", hub_get_pets},
      {"POST", "/pets", hub_create_pet},
      {"PATCH", "/pets/:id", hub_update_pet},
      {"DELETE", "/pets/:id", hub_delete_pet},
      {"POST", "/pets/by-owner-ids", hub_get_pets_by_owner_ids},
      {"POST", "/pets/by-ids", hub_get_pets_by_ids},
  };
}

}  // namespace kestrova
