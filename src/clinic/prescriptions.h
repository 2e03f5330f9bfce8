// Prescription rows: shared by the local commands and the hub's
// prescription route. The caller holds the database lock.
#pragma once

#include <cstdint>
#include <string>

#include "clinic/list_query.h"
#include "core/payloads.h"

namespace kestrova {

// In one transaction: when both an inventory item and a quantity above 0 are
// given, deducts that quantity; inserts the prescription and appends the
// audit rows as p.user_id. Any failure rolls all of it back.
void insert_prescription(Db& db, const std::string& id, const CreatePrescriptionPayload& p, int64_t created_at);

// Optionally one pet's (an empty id counts as none), searched by medication
// or pet name, paged; no ordering.
json list_prescriptions(Db& db, const OptText& pet_id, const ListArgs& list);

}  // namespace kestrova
