#include "clinic/pets_sql.h"
#include "hub/answers.h"
#include "hub/hub_write.h"
#include "hub/json_body.h"
#include "hub/query.h"
#include "hub/routes.h"

namespace kestrova {

HttpResponse hub_get_pets(HubRequest& r) {
  ListQuery q = read_list_query(r.query());
  auto reader = r.state.db->read();
  return json_answer(list_pets(reader.db(), q.args()));
}

HttpResponse hub_get_pets_by_owner_ids(HubRequest& r) {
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
  auto b = JsonBody::read(r.http, "CreatePetPayload");
  CreatePetPayload p{b.opt_text("id"), b.text("owner_id"), b.text("name"), b.text("species"), b.opt_text("breed"),
                     b.user_id()};
  HubWrite w(r, p.user_id);
  std::string id = apply_create_pet(w.clinic(), p);
  w.commit(id);
  return id_answer(id);
}

HttpResponse hub_update_pet(HubRequest& r) {
  auto b = JsonBody::read(r.http, "UpdatePetPayload");
  UpdatePetPayload p{b.text("name"), b.text("species"), b.opt_text("breed"), b.user_id()};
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

}  // namespace kestrova
