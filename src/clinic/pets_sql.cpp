#include "clinic/pets_sql.h"

#include "clinic/pet_purge.h"
#include "clinic/row_json.h"
#include "core/errors.h"

namespace kestrova {

namespace {

constexpr const char* kSelect = "SELECT id, owner_id, name, species, breed FROM pets";

json pet_row(const Stmt& s) {
  json j;
  j["id"] = s.text(0);
  j["owner_id"] = s.text(1);
  j["name"] = s.text(2);
  j["species"] = s.text(3);
  j["breed"] = text_or_null(s.opt_text(4));
  return j;
}

}  // namespace

std::string apply_create_pet(const ClinicWrite& w, const CreatePetPayload& p) {
  std::string id = w.id_or_fresh(p.id, "pets");
  or_fail("Failed to insert pet", [&] {
    w.db.run("INSERT INTO pets (id, owner_id, name, species, breed) VALUES (?1, ?2, ?3, ?4, ?5)",
             {id, p.owner_id, p.name, p.species, p.breed});
  });
  w.audit("create_pet", id, "Created pet: " + p.name + " (Owner: " + p.owner_id + ")");
  return id;
}

void apply_update_pet(const ClinicWrite& w, const std::string& id, const UpdatePetPayload& p) {
  int64_t changed = or_fail("Failed to update pet", [&] {
    return w.db.run("UPDATE pets SET name = ?1, species = ?2, breed = ?3 WHERE id = ?4",
                    {p.name, p.species, p.breed, id});
  });
  w.require_found(changed > 0, "Pet not found");
  w.audit("update_pet", id, "Updated pet: " + p.name);
}

std::vector<std::string> apply_delete_pet(const ClinicWrite& w, const std::string& id) {
  std::vector<std::string> records = purge_pet_records(w.db, id);
  w.require_found(w.db.run("DELETE FROM pets WHERE id = ?1", {id}) > 0, "Pet not found");
  w.audit("delete_pet", id, "Purged pet and all related records");
  return records;
}

json list_pets(Db& db, const ListArgs& list) {
  return list_query(db,
                    "SELECT p.id, p.owner_id, p.name, p.species, p.breed FROM pets p LEFT JOIN owners o ON "
                    "p.owner_id = o.id",
                    " WHERE p.name LIKE ?1 ESCAPE '\\' OR p.species LIKE ?1 ESCAPE '\\' OR p.breed LIKE ?1 ESCAPE '\\' OR "
                    "o.name LIKE ?1 ESCAPE '\\'", list, pet_row);
}

json pets_by_owner_ids(Db& db, const std::vector<std::string>& owner_ids) {
  return batch_query(db, std::string(kSelect) + " WHERE owner_id IN (", owner_ids, pet_row);
}

json pets_by_ids(Db& db, const std::vector<std::string>& ids) {
  return batch_query(db, std::string(kSelect) + " WHERE id IN (", ids, pet_row);
}

}  // namespace kestrova
