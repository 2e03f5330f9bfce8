/*
 * Lists, looks up, creates, changes and deletes owners on the hub. Each write reads its body
 * first, because HubWrite is opened with the user named there, then applies the change and commits
 * before it answers. The reads open no HubWrite and need only a reader.
 */
#include "clinic/owners_sql.h"
#include "core/payloads.h"
#include "hub/answers.h"
#include "hub/hub_write.h"
#include "hub/json_body.h"
#include "hub/query.h"
#include "hub/routes.h"

namespace kestrova {

namespace {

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

HttpResponse hub_create_owner(HubRequest& r) {
  auto p = read_payload<CreateOwnerPayload>(r.http);
  HubWrite w(r, p.user_id);
  std::string id = apply_create_owner(w.clinic(), p);
  w.commit(id);
  return id_answer(id);
}

HttpResponse hub_update_owner(HubRequest& r) {
  auto p = read_payload<UpdateOwnerPayload>(r.http);
  HubWrite w(r, p.user_id, {kAdmin, kStaff, kVet});
  // The result is not tested here, so a refusal can only arrive as an exception, which skips the
  // commit and the 200.
  apply_update_owner(w.clinic(), r.id(), p);
  w.commit();
  return status_answer(200);
}

HttpResponse hub_delete_owner(HubRequest& r) {
  auto user = JsonBody::read(r.http, "UserQuery").user_id();
  HubWrite w(r, user, {kAdmin});
  apply_delete_owner(w.clinic(), r.id());
  w.commit();
  // The purged records' files stay on disk, as on the page's side.
  return status_answer(200);
}

}  // namespace

std::vector<HubRoute> owner_routes() {
  // The by-ids path fits the shape of /owners/:id, but no POST route has that pattern, so the two
  // do not compete.
  return {
      {"GET", "/owners", hub_get_owners},
      {"POST", "/owners", hub_create_owner},
      {"PATCH", "/owners/:id", hub_update_owner},
      {"DELETE", "/owners/:id", hub_delete_owner},
      {"POST", "/owners/by-ids", hub_get_owners_by_ids},
  };
}

}  // namespace kestrova
