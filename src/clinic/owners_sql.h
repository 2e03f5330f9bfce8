// The owners table's writes and reads, shared by the local commands and the
// hub's owner routes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clinic/clinic_write.h"
#include "clinic/list_query.h"
#include "core/payloads.h"
#include "core/db.h"

namespace kestrova {

// The owner writes of the page's commands and the hub's routes (see
// clinic_write.h). The create answers the owner's id; an id that exists
// is refused as a conflict ("Failed to insert owner: ..."). An absent phone
// clears the stored one; created_at never changes. An unknown id is refused
// with "Owner not found" (not on a spoke).
std::string apply_create_owner(const ClinicWrite& w, const CreateOwnerPayload& p);
void apply_update_owner(const ClinicWrite& w, const std::string& id, const UpdateOwnerPayload& p);
// The owner, the owner's pets and everything that hangs on them. Answers
// the ids of the purged medical records, whose attachment folders go once
// the caller's transaction has committed. Throws CmdError "Failed to delete
// pets: ..." or "Failed to delete owner: ...", or DbError with the bare
// message for the pet read and the purges.
std::vector<std::string> apply_delete_owner(const ClinicWrite& w, const std::string& id);

// `Owner` records: id, name, phone (text or null), created_at.
JsonText list_owners(Db& db, const ListArgs& list);
JsonText owners_by_ids(Db& db, const std::vector<std::string>& ids);

}  // namespace kestrova
