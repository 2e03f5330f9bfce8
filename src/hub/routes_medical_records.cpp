#include "clinic/medical_records_sql.h"
#include "core/write_frame.h"
#include "hub/answers.h"
#include "hub/hub_write.h"
#include "hub/json_body.h"
#include "hub/pair_members.h"
#include "hub/query.h"
#include "hub/routes.h"

namespace kestrova {

HttpResponse hub_get_medical_records(HubRequest& r) {
  ListQuery q = read_list_query(r.query());
  auto reader = r.state.db->read();
  return json_answer(list_medical_records(reader.db(), q.args()));
}

// The record with the stock its visit used, in one transaction: a refused
// item (quantity below 1: 400, unknown: 404, short: 409) leaves no trace.
HttpResponse hub_create_medical_record(HubRequest& r) {
  JsonBody b = JsonBody::read(r.http, "CreateMedicalRecordPayload");
  CreateMedicalRecordPayload p{b.opt_text("id"),        b.text("pet_id"), b.opt_text("notes"),
                               b.integer("date_added"), b.user_id(),      read_administered_items(b, "administered_items")};
  HubWrite w(r, p.user_id, {kVet, kAdmin});
  std::string id = apply_create_medical_record(w.clinic(), p);
  w.commit(id);
  return id_answer(id);
}

HttpResponse hub_update_medical_record(HubRequest& r) {
  JsonBody b = JsonBody::read(r.http, "UpdateMedicalRecordPayload");
  OptText notes = b.opt_text("notes");
  std::string user = b.user_id();
  HubWrite w(r, user, {kAdmin, kVet});
  if (!apply_update_medical_record(w.clinic(), r.id(), {notes, user})) return status_answer(404);
  w.commit();
  return status_answer(200);
}

HttpResponse hub_delete_medical_record(HubRequest& r) {
  std::string user = JsonBody::read(r.http, "UserQuery").user_id();
  HubWrite w(r, user, {kAdmin});
  if (!apply_delete_medical_record(w.clinic(), r.id())) return status_answer(404);
  w.commit();
  // Its files stay on disk, as they do locally; reading them is refused
  // while the record is gone.
  return status_answer(200);
}

}  // namespace kestrova
