// The appointments table's writes and reads, shared by the local commands
// and the hub's appointment routes. The times are stored as given.
#pragma once

#include <optional>
#include <string>

#include "clinic/clinic_write.h"
#include "core/command.h"
#include "core/db.h"
#include "core/payloads.h"

namespace kestrova {

// An end before the start is refused (Refusal BadInput); equal times pass.
// The page's commands check it before anything is queued; the hub stores
// what a peer sends, since peers may queue such a booking and a refusal
// would lose it from every calendar.
void check_appointment_times(const CreateAppointmentPayload& p);
inline constexpr const char* kAppointmentEndText = "Appointment end time cannot be before its start time.";

// The appointment writes of the page's commands and the hub's routes (see
// clinic_write.h). The create answers the appointment's id; an id that
// exists or a pet_id that names no pet is refused as a conflict ("Failed to
// insert appointment: ..."). The update rewrites every column but the id
// (the payload's id is not read; absent notes clear stored ones). An
// unknown id is refused with "Appointment not found" (not on a spoke).
std::string apply_create_appointment(const ClinicWrite& w, const CreateAppointmentPayload& p);
void apply_update_appointment(const ClinicWrite& w, const std::string& id, const CreateAppointmentPayload& p);
void apply_delete_appointment(const ClinicWrite& w, const std::string& id);

// Every `Appointment` (id, pet_id, title, start_time, end_time, notes).
JsonText list_appointments(Db& db);

}  // namespace kestrova
