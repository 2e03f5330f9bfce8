#include "clinic/owners_sql.h"
#include "hub/answers.h"
#include "hub/json_body.h"
#include "hub/query.h"
#include "hub/routes.h"

namespace kestrova {

HttpResponse hub_get_owners(HubRequest& r) {
  ListQuery q = read_list_query(r.query());
  auto reader = r.state.db->read();
  return json_answer(list_owners(reader.db(), q.args()));
}

HttpResponse hub_get_owners_by_ids(HubRequest& r) {
  auto ids = JsonBody::read(r.http, "BatchIdsPayload").texts("ids");
  auto reader = r.state.db->read();
  return json_answer(owners_by_ids(reader.db(), ids));
}

}  // namespace kestrova
