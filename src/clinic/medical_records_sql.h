// The medical records' writes and reads, shared by the local commands and
// the hub's medical record routes.
#pragma once

#include <string>

#include "clinic/clinic_write.h"
#include "clinic/list_query.h"
#include "core/payloads.h"

namespace kestrova {

// The medical record writes of the page's commands and the hub's routes
// (see clinic_write.h). The create answers the record's id; it deducts every
// administered item in list order (each deduction seen by the next check; a
// quantity below 1 is refused), then inserts the record. The update sets
// (or, with none, clears) the notes. The delete unlinks the record's
// prescriptions and deletes it (its attachment files stay on disk). Update
// and delete answer false, with nothing written, when no record has the id:
// the page and the hub answer that differently.
std::string apply_create_medical_record(const ClinicWrite& w, const CreateMedicalRecordPayload& p);
bool apply_update_medical_record(const ClinicWrite& w, const std::string& id, const UpdateMedicalRecordPayload& p);
bool apply_delete_medical_record(const ClinicWrite& w, const std::string& id);

JsonText list_medical_records(Db& db, const ListArgs& list);

}  // namespace kestrova
