// Medical record rows: shared by the local commands and the hub's routes.
// The caller holds the database lock.
#pragma once

#include <string>
#include <string_view>

#include "clinic/list_query.h"
#include "core/payloads.h"

namespace kestrova {

// In one transaction: deducts every administered item in list order (each
// deduction seen by the next check), inserts the record and appends the
// audit rows as p.user_id. Any failure rolls all of it back.
void insert_medical_record(Db& db, const std::string& id, const CreateMedicalRecordPayload& p);

json list_medical_records(Db& db, const ListArgs& list);

// Sets (or, with none, clears) the notes and appends the audit row; false
// when no record has the id (nothing written then).
bool update_medical_record_notes(Db& db, std::string_view user_id, const std::string& id, const OptText& notes);

// In one transaction: unlinks the record's prescriptions, deletes it and
// appends the audit row; false when no record has the id (nothing written).
// The caller removes the record's attachment folder once this answers true.
bool delete_medical_record_rows(Db& db, std::string_view user_id, const std::string& id);

}  // namespace kestrova
