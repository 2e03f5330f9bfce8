// The prescriptions' writes and reads, shared by the local commands and the
// hub's prescription routes.
#pragma once

#include <cstdint>
#include <string>

#include "clinic/clinic_write.h"
#include "clinic/list_query.h"
#include "core/payloads.h"

namespace kestrova {

// The prescription write of the page's command and the hub's route (see
// clinic_write.h). Answers the prescription's id. When both an inventory
// item and a quantity above 0 are given, deducts that quantity first; then
// inserts the prescription, dated `created_at`.
std::string apply_create_prescription(const ClinicWrite& w, const CreatePrescriptionPayload& p, int64_t created_at);

// Optionally one pet's (an empty id counts as none), searched by medication
// or pet name, paged; no ordering.
JsonText list_prescriptions(Db& db, const OptText& pet_id, const ListArgs& list);

}  // namespace kestrova
