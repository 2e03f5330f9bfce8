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

// The update sends the creation's payload, carrying the appointment's own id.
CreateAppointmentPayload payload_of(std::string id, const Args& a, const std::string& user) {
  // The members are filled by position. startTime and endTime are both integers, so swapping them
  // would still compile and store the times reversed.
  return {std::move(id), a.text("petId"), a.text("title"), a.integer("startTime"), a.integer("endTime"),
          a.opt_text("notes"), user};
}

json create_appointment(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  // The id is drawn before the payload is queued, so a spoke's queued change and its own row come
  // from the same payload.
  CreateAppointmentPayload p = payload_of(w.new_id("appointments"), a, w.user());
  check_appointment_times(p);  // before anything is queued
  // A spoke both queues the change and applies it to its own table; a throw from either step
  // leaves before w.commit().
  if (w.spoke()) w.queue("/appointments", "POST", to_json_text(p));
  std::string id = apply_create_appointment(clinic_write(w), p);
  w.commit();
  return id;
}

JsonText get_appointments(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  // There is no spoke branch: the list comes from r.db() alone.
  return list_appointments(r.db());
}

json update_appointment(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  const std::string& id = a.text("id");
  CreateAppointmentPayload p = payload_of(id, a, w.user());
  check_appointment_times(p);
  // The id arrives as an argument and becomes part of a path; unencoded, a "/" in it would split
  // the segment.
  if (w.spoke()) w.queue("/appointments/" + encode_path_segment(id), "PATCH", to_json_text(p));
  apply_update_appointment(clinic_write(w), id, p);
  w.commit();
  return nullptr;
}

json delete_appointment(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  const std::string& id = a.text("id");
  // A delete has no appointment payload to carry the user, so w.user() is queued by itself.
  if (w.spoke()) w.queue("/appointments/" + encode_path_segment(id), "DELETE", build_user_query_payload(w.user()));
  // On a spoke an id with no local row is not refused here, so the queued delete still gets
  // committed.
  apply_delete_appointment(clinic_write(w), id);
  w.commit();
  return nullptr;
}

}  // namespace

// Names and kinds here must agree with what the handlers read: payload_of takes startTime with
// a.integer, hence Int, and notes with a.opt_text, hence OptText. Only the list is marked
// Access::Read; the other three write.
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
      {"get_appointments", {{"sessionToken", ArgKind::Text}}, Run::Sync, get_appointments, Access::Read},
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
