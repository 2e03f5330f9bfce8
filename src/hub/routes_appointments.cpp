#include "clinic/appointments_sql.h"
#include "hub/answers.h"
#include "hub/hub_write.h"
#include "hub/json_body.h"
#include "hub/routes.h"

namespace kestrova {

namespace {

// POST and PATCH read the same payload; PATCH does not use its id.
CreateAppointmentPayload read_appointment(const HubRequest& r) {
  auto b = JsonBody::read(r.http, "CreateAppointmentPayload");
  return {b.opt_text("id"),        b.text("pet_id"),     b.text("title"), b.integer("start_time"),
          b.integer("end_time"),   b.opt_text("notes"),  b.user_id()};
}

}  // namespace

HttpResponse hub_get_appointments(HubRequest& r) {
  auto reader = r.state.db->read();
  return json_answer(list_appointments(reader.db()));
}

HttpResponse hub_create_appointment(HubRequest& r) {
  CreateAppointmentPayload p = read_appointment(r);
  HubWrite w(r, p.user_id);
  std::string id = apply_create_appointment(w.clinic(), p);
  w.commit(id);
  return id_answer(id);
}

HttpResponse hub_update_appointment(HubRequest& r) {
  CreateAppointmentPayload p = read_appointment(r);
  HubWrite w(r, p.user_id, {kAdmin, kStaff, kVet});
  apply_update_appointment(w.clinic(), r.id(), p);
  w.commit();
  return status_answer(200);
}

HttpResponse hub_delete_appointment(HubRequest& r) {
  auto user = JsonBody::read(r.http, "UserQuery").user_id();
  HubWrite w(r, user, {kAdmin, kStaff, kVet});
  apply_delete_appointment(w.clinic(), r.id());
  w.commit();
  return status_answer(200);
}

}  // namespace kestrova
