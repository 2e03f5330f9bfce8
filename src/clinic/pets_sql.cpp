#include "clinic/pets_sql.h"

#include "clinic/pet_purge.h"
#include "clinic/row_json.h"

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

void insert_pet(Db& db, const std::string& id, const std::string& owner_id, const std::string& name,
                const std::string& species, const std::optional<std::string>& breed) {
  db.run("INSERT INTO pets (id, owner_id, name, species, breed) VALUES (?1, ?2, ?3, ?4, ?5)",
         {id, owner_id, name, species, breed});
}

bool update_pet_row(Db& db, const std::string& id, const std::string& name, const std::string& species,
                    const std::optional<std::string>& breed) {
  return db.run("UPDATE pets SET name = ?1, species = ?2, breed = ?3 WHERE id = ?4", {name, species, breed, id}) > 0;
}

std::optional<std::vector<std::string>> delete_pet_records(Db& db, const std::string& id) {
  std::vector<std::string> records = purge_pet_records(db, id);
  if (db.run("DELETE FROM pets WHERE id = ?1", {id}) == 0) return std::nullopt;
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
