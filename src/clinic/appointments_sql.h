// The appointments table's statements, shared by the local commands and the
// hub's appointment routes. Each throws DbError with the database's message.
// The times are stored as given once the end is known not to come before
// the start.
#pragma once

#include <optional>
#include <string>

#include "core/command.h"
#include "core/db.h"

namespace kestrova {

struct AppointmentFields {
  std::string pet_id, title;
  int64_t start_time = 0, end_time = 0;
  std::optional<std::string> notes;
};

// An end before the start is refused (Refusal BadInput) by both writes;
// equal times pass.
void check_appointment_times(const AppointmentFields& f);
inline constexpr const char* kAppointmentEndText = "Appointment end time cannot be before its start time.";

// A pet_id that names no pet fails on the foreign key (both statements).
void insert_appointment(Db& db, const std::string& id, const AppointmentFields& f);
// Rewrites every column but the id; absent notes clear stored ones.
// Both answer false when no appointment has the id.
bool update_appointment_row(Db& db, const std::string& id, const AppointmentFields& f);
bool delete_appointment_row(Db& db, const std::string& id);

// Every `Appointment` (id, pet_id, title, start_time, end_time, notes).
json list_appointments(Db& db);

}  // namespace kestrova
