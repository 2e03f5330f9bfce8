// The pets table's writes and reads, shared by the local commands and the
// hub's pet routes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clinic/clinic_write.h"
#include "clinic/list_query.h"
#include "core/payloads.h"
#include "core/db.h"

namespace kestrova {

// The pet writes of the page's commands and the hub's routes (see
// clinic_write.h). The create answers the pet's id; an id that exists or an
// owner_id that names no owner is refused as a conflict ("Failed to insert
// pet: ..."). The update replaces name, species and breed (an absent breed
// clears the stored one); the owner never changes. An unknown id is refused
// with "Pet not found" (not on a spoke).
std::string apply_create_pet(const ClinicWrite& w, const CreatePetPayload& p);
void apply_update_pet(const ClinicWrite& w, const std::string& id, const UpdatePetPayload& p);
// The pet and everything that hangs on it. Answers the ids of the purged
// medical records, whose attachment folders go once the caller's
// transaction has committed. Throws DbError with the bare message.
std::vector<std::string> apply_delete_pet(const ClinicWrite& w, const std::string& id);

// `Pet` records: id, owner_id, name, species, breed (text or null).
// The search matches the pet's name, species or breed, or its owner's name.
JsonText list_pets(Db& db, const ListArgs& list);
JsonText pets_by_owner_ids(Db& db, const std::vector<std::string>& owner_ids);
JsonText pets_by_ids(Db& db, const std::vector<std::string>& ids);

}  // namespace kestrova
