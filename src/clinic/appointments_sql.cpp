/*
 * Runs the appointment statements on the database its caller hands in and commits nothing itself,
 * so the caller decides when a write becomes final. Each write goes through or_fail, which puts
 * the failed action's name before the error, and adds its audit entry only after the statement has
 * passed. The time check stands apart from the writes, which do not call it.
 */
#include "clinic/appointments_sql.h"

#include "clinic/list_query.h"
#include "core/errors.h"

namespace kestrova {

namespace {

// Same columns in the same order as the SELECT in list_appointments; change both together. Only
// notes may be null.
constexpr Column kAppointmentColumns[] = {
    {"id", Member::Text},
    {"pet_id", Member::Text},
    {"title", Member::Text},
    {"start_time", Member::Integer},
    {"end_time", Member::Integer},
    {"notes", Member::TextOrNull},
};
constexpr RowShape kAppointment{"appointments", kAppointmentColumns};

}  // namespace

void check_appointment_times(const CreateAppointmentPayload& p) {
  // Start 900 with end 900 passes; end 899 is refused.
  if (p.end_time < p.start_time) throw Refusal(RefusalKind::BadInput, kAppointmentEndText);
}

std::string apply_create_appointment(const ClinicWrite& w, const CreateAppointmentPayload& p) {
  // The row, the audit entry and the answer use this id, not p.id.
  std::string id = w.id_or_fresh(p.id, "appointments");
  or_fail("Failed to insert appointment", [&] {
    w.db.run("INSERT INTO appointments (id, pet_id, title, start_time, end_time, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
             {id, p.pet_id, p.title, p.start_time, p.end_time, p.notes});
  });
  w.audit("create_appointment", id, "Scheduled appointment: " + p.title);
  return id;
}

void apply_update_appointment(const ClinicWrite& w, const std::string& id, const CreateAppointmentPayload& p) {
  int64_t changed = or_fail("Failed to update appointment", [&] {
    return w.db.run(
        "UPDATE appointments SET pet_id = ?1, title = ?2, start_time = ?3, end_time = ?4, notes = ?5 WHERE id = ?6",
        {p.pet_id, p.title, p.start_time, p.end_time, p.notes, id});
  });
  // SQLite counts a matched row even when its values stay the same, so saving an unchanged
  // appointment is still found.
  w.require_found(changed > 0, "Appointment not found");
  w.audit("update_appointment", id, "Rescheduled appointment: " + p.title);
}

void apply_delete_appointment(const ClinicWrite& w, const std::string& id) {
  int64_t deleted = or_fail("Failed to delete appointment",
                            [&] { return w.db.run("DELETE FROM appointments WHERE id = ?1", {id}); });
  w.require_found(deleted > 0, "Appointment not found");
  w.audit("delete_appointment", id, "Cancelled appointment");
}

JsonText list_appointments(Db& db) {
  // The query sets no order, so callers cannot rely on one.
  return read_list(db, "SELECT id, pet_id, title, start_time, end_time, notes FROM appointments", {}, kAppointment);
}

}  // namespace kestrova
