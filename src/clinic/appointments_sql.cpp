#include "clinic/appointments_sql.h"

#include "clinic/row_json.h"
#include "core/errors.h"
#include "core/rows.h"

namespace kestrova {

namespace {

json appointment_row(const Stmt& s) {
  json j;
  j["id"] = s.text(0);
  j["pet_id"] = s.text(1);
  j["title"] = s.text(2);
  j["start_time"] = s.int64(3);
  j["end_time"] = s.int64(4);
  j["notes"] = text_or_null(s.opt_text(5));
  return j;
}

}  // namespace

void check_appointment_times(const AppointmentFields& f) {
  if (f.end_time < f.start_time) throw Refusal(RefusalKind::BadInput, kAppointmentEndText);
}

void insert_appointment(Db& db, const std::string& id, const AppointmentFields& f) {
  check_appointment_times(f);
  db.run("INSERT INTO appointments (id, pet_id, title, start_time, end_time, notes) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
         {id, f.pet_id, f.title, f.start_time, f.end_time, f.notes});
}

bool update_appointment_row(Db& db, const std::string& id, const AppointmentFields& f) {
  check_appointment_times(f);
  return db.run("UPDATE appointments SET pet_id = ?1, title = ?2, start_time = ?3, end_time = ?4, notes = ?5 WHERE id = ?6",
         {f.pet_id, f.title, f.start_time, f.end_time, f.notes, id}) > 0;
}

bool delete_appointment_row(Db& db, const std::string& id) {
  return db.run("DELETE FROM appointments WHERE id = ?1", {id}) > 0;
}

json list_appointments(Db& db) {
  return read_rows(db, "SELECT id, pet_id, title, start_time, end_time, notes FROM appointments", {}, appointment_row);
}

}  // namespace kestrova
