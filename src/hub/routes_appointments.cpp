/*
 * Serves the appointment routes. The list is read through a reader, while each of the three
 * writing handlers first reads its body, opens a HubWrite for the user named there, applies the
 * change through w.clinic() and commits before it answers. A throw on the way skips the commit and
 * the answer, and the router turns it into a status.
 */
#include "clinic/appointments_sql.h"
#include "core/payloads.h"
#include "hub/answers.h"
#include "hub/hub_write.h"
#include "hub/json_body.h"
#include "hub/routes.h"

namespace kestrova {

namespace {

HttpResponse hub_get_appointments(HubRequest& r) {
  auto reader = r.state.db->read();
  return json_answer(list_appointments(reader.db()));
}

// The new id exists only once the change is applied; it is handed to commit and then answered.
HttpResponse hub_create_appointment(HubRequest& r) {
  auto p = read_payload<CreateAppointmentPayload>(r.http);
  HubWrite w(r, p.user_id);
  std::string id = apply_create_appointment(w.clinic(), p);
  w.commit(id);
  return id_answer(id);
}

// PATCH reads the payload of POST and does not use its id.
HttpResponse hub_update_appointment(HubRequest& r) {
  auto p = read_payload<CreateAppointmentPayload>(r.http);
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

}  // namespace

// The row order shows in a 405's Allow: "GET,HEAD,POST" for the list path and "PATCH,DELETE" for a
// single appointment.
std::vector<HubRoute> appointment_routes() {
  return {
      {"GET", "/appointments", hub_get_appointments},
      {"POST", "/appointments", hub_create_appointment},
      {"PATCH", "/appointments/:id", hub_update_appointment},
      {"DELETE", "/appointments/:id", hub_delete_appointment},
  };
}

}  // namespace kestrova
