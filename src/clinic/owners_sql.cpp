#include "clinic/owners_sql.h"

#include "clinic/pet_purge.h"
#include "clinic/row_json.h"
#include "core/errors.h"

namespace kestrova {

namespace {

constexpr const char* kSelect = "SELECT id, name, phone, created_at FROM owners";

json owner_row(const Stmt& s) {
  json j;
  j["id"] = s.text(0);
  j["name"] = s.text(1);
  j["phone"] = text_or_null(s.opt_text(2));
  j["created_at"] = s.int64(3);
  return j;
}

}  // namespace

void insert_owner(Db& db, const std::string& id, const std::string& name, const std::optional<std::string>& phone,
                  int64_t created_at) {
  db.run("INSERT INTO owners (id, name, phone, created_at) VALUES (?1, ?2, ?3, ?4)", {id, name, phone, created_at});
}

bool update_owner_row(Db& db, const std::string& id, const std::string& name, const std::optional<std::string>& phone) {
  return db.run("UPDATE owners SET name = ?1, phone = ?2 WHERE id = ?3", {name, phone, id}) > 0;
}

std::optional<std::vector<std::string>> delete_owner_records(Db& db, const std::string& id) {
  std::vector<std::string> pets;
  {
    Stmt st(db, "SELECT id FROM pets WHERE owner_id = ?1");
    st.bind(1, id);
    while (st.step()) pets.push_back(st.text(0));
  }
  std::vector<std::string> records;
  for (const auto& pet : pets) {
    auto purged = purge_pet_records(db, pet);
    records.insert(records.end(), purged.begin(), purged.end());
  }
  or_fail("Failed to delete pets", [&] { db.run("DELETE FROM pets WHERE owner_id = ?1", {id}); });
  int64_t deleted = or_fail("Failed to delete owner", [&] { return db.run("DELETE FROM owners WHERE id = ?1", {id}); });
  if (deleted == 0) return std::nullopt;
  return records;
}

json list_owners(Db& db, const ListArgs& list) {
  return list_query(db, kSelect, " WHERE name LIKE ?1 ESCAPE '\\' OR phone LIKE ?1 ESCAPE '\\'", list, owner_row);
}

json owners_by_ids(Db& db, const std::vector<std::string>& ids) {
  return batch_query(db, std::string(kSelect) + " WHERE id IN (", ids, owner_row);
}

}  // namespace kestrova
