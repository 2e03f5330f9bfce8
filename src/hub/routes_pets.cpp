#include "clinic/pets_sql.h"
#include "hub/answers.h"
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

}  // namespace kestrova
