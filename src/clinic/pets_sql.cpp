/*
 * Runs the SQL behind pet creation, updates, purges and lookups. Writes go through the caller's
 * ClinicWrite, check the outcome, then add an audit entry, and leave the commit to the caller.
 * Lookups by id share kSelect, while the searchable list has its own select because it joins
 * owners; all of them answer in the kPet shape.
 */
#include "clinic/pets_sql.h"

#include "clinic/pet_purge.h"
#include "core/errors.h"

namespace kestrova {

namespace {

constexpr const char* kSelect = "SELECT id, owner_id, name, species, breed FROM pets";

constexpr Column kPetColumns[] = {
    {"id", Member::Text},
    {"owner_id", Member::Text},
    {"name", Member::Text},
    {"species", Member::Text},
    {"breed", Member::TextOrNull},
};
constexpr RowShape kPet{"pets", kPetColumns};

}  // namespace

std::string apply_create_pet(const ClinicWrite& w, const CreatePetPayload& p) {
  // From here on this id, not p.id, is the one inserted, audited and returned.
  std::string id = w.id_or_fresh(p.id, "pets");
  or_fail("Failed to insert pet", [&] {
    w.db.run("INSERT INTO pets (id, owner_id, name, species, breed) VALUES (?1, ?2, ?3, ?4, ?5)",
             {id, p.owner_id, p.name, p.species, p.breed});
  });
  w.audit("create_pet", id, "Created pet: " + p.name + " (Owner: " + p.owner_id + ")");
  return id;
}

void apply_update_pet(const ClinicWrite& w, const std::string& id, const UpdatePetPayload& p) {
  // Counts matched rows, so saving a pet unchanged still gives 1 and passes the check below.
  int64_t changed = or_fail("Failed to update pet", [&] {
    return w.db.run("UPDATE pets SET name = ?1, species = ?2, breed = ?3 WHERE id = ?4",
                    {p.name, p.species, p.breed, id});
  });
  w.require_found(changed > 0, "Pet not found");
  w.audit("update_pet", id, "Updated pet: " + p.name);
}

std::vector<std::string> apply_delete_pet(const ClinicWrite& w, const std::string& id) {
  // Must precede the pet's own delete, which the foreign keys would block while dependents remain.
  // It also collects the record ids before their rows vanish.
  std::vector<std::string> records = purge_pet_records(w.db, id);
  w.require_found(w.db.run("DELETE FROM pets WHERE id = ?1", {id}) > 0, "Pet not found");
  w.audit("delete_pet", id, "Purged pet and all related records");
  return records;
}

// The join serves only the search on o.name; no owner column is returned. LEFT keeps pets whose
// owner row is missing, and the p. prefixes are needed because both tables have id and name.
JsonText list_pets(Db& db, const ListArgs& list) {
  return list_query(db,
                    "SELECT p.id, p.owner_id, p.name, p.species, p.breed FROM pets p LEFT JOIN owners o ON "
                    "p.owner_id = o.id",
                    " WHERE p.name LIKE ?1 ESCAPE '\\' OR p.species LIKE ?1 ESCAPE '\\' OR p.breed LIKE ?1 ESCAPE '\\' OR "
                    "o.name LIKE ?1 ESCAPE '\\'", list, kPet);
}

// Answers pets rather than owners, so the number of rows need not match the number of ids.
JsonText pets_by_owner_ids(Db& db, const std::vector<std::string>& owner_ids) {
  return batch_query(db, std::string(kSelect) + " WHERE owner_id IN (", owner_ids, kPet);
}

JsonText pets_by_ids(Db& db, const std::vector<std::string>& ids) {
  return batch_query(db, std::string(kSelect) + " WHERE id IN (", ids, kPet);
}

}  // namespace kestrova
