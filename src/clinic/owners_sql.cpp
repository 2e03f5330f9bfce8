/*
 * Runs the SQL that creates, updates, purges and reads owners. Each write changes the rows through
 * the caller's ClinicWrite and then adds an audit entry, so a statement that throws leaves no
 * entry; committing is left to the caller. The reads share one select and one row shape.
 */
#include "clinic/owners_sql.h"

#include "clinic/pet_purge.h"
#include "core/errors.h"

namespace kestrova {

namespace {

constexpr const char* kSelect = "SELECT id, name, phone, created_at FROM owners";

// Listed in the same order as kSelect's columns; a change to one needs the same change to the
// other.
constexpr Column kOwnerColumns[] = {
    {"id", Member::Text},
    {"name", Member::Text},
    {"phone", Member::TextOrNull},
    {"created_at", Member::Integer},
};
constexpr RowShape kOwner{"owners", kOwnerColumns};

}  // namespace

std::string apply_create_owner(const ClinicWrite& w, const CreateOwnerPayload& p) {
  std::string id = w.id_or_fresh(p.id, "owners");
  or_fail("Failed to insert owner", [&] {
    w.db.run("INSERT INTO owners (id, name, phone, created_at) VALUES (?1, ?2, ?3, ?4)",
             {id, p.name, p.phone, p.created_at});
  });
  w.audit("create_owner", id, "Created owner: " + p.name);
  return id;
}

void apply_update_owner(const ClinicWrite& w, const std::string& id, const UpdateOwnerPayload& p) {
  // SQLite counts a matched row even when its values stay the same, so 0 means that no owner has
  // this id.
  int64_t changed = or_fail("Failed to update owner", [&] {
    return w.db.run("UPDATE owners SET name = ?1, phone = ?2 WHERE id = ?3", {p.name, p.phone, id});
  });
  w.require_found(changed > 0, "Owner not found");
  w.audit("update_owner", id, "Updated owner: " + p.name);
}

// Rows go before the rows they reference, as the foreign keys require: each pet's dependents, the
// pets, then the owner. If pet A is read first with records r1 and r2, then pet B with r3, the
// answer is r1, r2, r3.
std::vector<std::string> apply_delete_owner(const ClinicWrite& w, const std::string& id) {
  Db& db = w.db;
  std::vector<std::string> pets;
  {
    // The block finishes this read before any delete starts.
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
  w.require_found(deleted > 0, "Owner not found");
  w.audit("delete_owner", id, "Purged owner and all related records");
  return records;
}

// A null phone makes its LIKE null, so such an owner is found by name alone.
JsonText list_owners(Db& db, const ListArgs& list) {
  return list_query(db, kSelect, " WHERE name LIKE ?1 ESCAPE '\\' OR phone LIKE ?1 ESCAPE '\\'", list, kOwner);
}

// The IN list is left open for batch_query to complete from the ids.
JsonText owners_by_ids(Db& db, const std::vector<std::string>& ids) {
  return batch_query(db, std::string(kSelect) + " WHERE id IN (", ids, kOwner);
}

}  // namespace kestrova
