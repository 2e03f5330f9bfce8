// The page's appointment commands.
#include "clinic/appointments_sql.h"
#include "clinic/commands.h"
#include "clinic/list_query.h"
#include "clinic/refusal.h"
#include "core/errors.h"
#include "core/payloads.h"
#include "core/pending_changes.h"

namespace kestrova {

namespace {

AppointmentFields fields_of(const Args& a) {
  return {a.text("petId"), a.text("title"), a.integer("startTime"), a.integer("endTime"), a.opt_text("notes")};
}

// The update sends the creation's payload, carrying the appointment's own id.
std::string payload_of(const std::string& id, const AppointmentFields& f, const std::string& user) {
  return to_json_text(CreateAppointmentPayload{id, f.pet_id, f.title, f.start_time, f.end_time, f.notes, user});
}

json create_appointment(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  std::string id = w.new_id("appointments");
  AppointmentFields f = fields_of(a);
  check_appointment_times(f);  // before anything is queued
  if (w.spoke()) w.queue("/appointments", "POST", payload_of(id, f, w.user()));
  or_fail("Failed to insert appointment", [&] { insert_appointment(w.db(), id, f); });
  w.audit("create_appointment", id, "Scheduled appointment: " + f.title);
  return id;
}

json get_appointments(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return list_appointments(r.db());
}

json update_appointment(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  const std::string& id = a.text("id");
  AppointmentFields f = fields_of(a);
  check_appointment_times(f);
  if (w.spoke()) w.queue("/appointments/" + encode_path_segment(id), "PATCH", payload_of(id, f, w.user()));
  bool found = or_fail("Failed to update appointment", [&] { return update_appointment_row(w.db(), id, f); });
  require_found(found, w.spoke(), "Appointment not found");
  w.audit("update_appointment", id, "Rescheduled appointment: " + f.title);
  return nullptr;
}

json delete_appointment(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  const std::string& id = a.text("id");
  if (w.spoke()) w.queue("/appointments/" + encode_path_segment(id), "DELETE", build_user_query_payload(w.user()));
  bool found = or_fail("Failed to delete appointment", [&] { return delete_appointment_row(w.db(), id); });
  require_found(found, w.spoke(), "Appointment not found");
  w.audit("delete_appointment", id, "Cancelled appointment");
  return nullptr;
}

}  // namespace

CommandList appointment_commands() {
  return {
      {"create_appointment",
       {{"petId", ArgKind::Text},
        {"title", ArgKind::Text},
        {"startTime", ArgKind::Int},
        {"endTime", ArgKind::Int},
        {"notes", ArgKind::OptText},
        {"sessionToken", ArgKind::Text}},
       Run::Sync,
       create_appointment},
      {"get_appointments", {{"sessionToken", ArgKind::Text}}, Run::Sync, get_appointments},
      {"delete_appointment", {{"id", ArgKind::Text}, {"sessionToken", ArgKind::Text}}, Run::Sync, delete_appointment},
      {"update_appointment",
       {{"id", ArgKind::Text},
        {"petId", ArgKind::Text},
        {"title", ArgKind::Text},
        {"startTime", ArgKind::Int},
        {"endTime", ArgKind::Int},
        {"notes", ArgKind::OptText},
        {"sessionToken", ArgKind::Text}},
       Run::Sync,
       update_appointment},
  };
}

}  // namespace kestrova
