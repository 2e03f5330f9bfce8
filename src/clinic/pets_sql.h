// The pets table's statements, shared by the local commands and the hub's
// pet routes. Each throws DbError with the database's message.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "clinic/list_query.h"
#include "core/db.h"

namespace kestrova {

// An owner_id that names no owner fails on the foreign key.
void insert_pet(Db& db, const std::string& id, const std::string& owner_id, const std::string& name,
                const std::string& species, const std::optional<std::string>& breed);
// An absent breed clears the stored one; the owner never changes. False
// when no pet has the id.
bool update_pet_row(Db& db, const std::string& id, const std::string& name, const std::string& species,
                    const std::optional<std::string>& breed);
// The pet and everything that hangs on it, inside the caller's transaction.
// Answers the ids of the purged medical records, or none when no pet has
// the id.
std::optional<std::vector<std::string>> delete_pet_records(Db& db, const std::string& id);

// `Pet` records: id, owner_id, name, species, breed (text or null).
// The search matches the pet's name, species or breed, or its owner's name.
json list_pets(Db& db, const ListArgs& list);
json pets_by_owner_ids(Db& db, const std::vector<std::string>& owner_ids);
json pets_by_ids(Db& db, const std::vector<std::string>& ids);

}  // namespace kestrova
