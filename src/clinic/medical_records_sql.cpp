/*
 * Turns medical record requests into SQL, together with the stock and audit changes that belong to
 * them. The writes work inside the caller's open write and last once the caller commits it.
 * Creating a record runs through the inventory code first, so a shortage stops it before the
 * record is inserted. Deleting nests a savepoint of its own, because it changes two tables before
 * it knows whether the record exists.
 */
#include "clinic/medical_records_sql.h"

#include <optional>

#include "clinic/inventory_sql.h"
#include "clinic/refusal.h"
#include "core/audit.h"

namespace kestrova {

namespace {

// The attachments are handed over as stored; the page parses the list itself.
constexpr Column kRecordColumns[] = {
    {"id", Member::Text},
    {"pet_id", Member::Text},
    {"notes", Member::TextOrNull},
    {"date_added", Member::Integer},
    {"attachments", Member::TextOrNull},
};
// Columns pair with the SELECT list of list_medical_records by position, so change both together.
constexpr RowShape kRecord{"medical_records", kRecordColumns};

}  // namespace

std::string apply_create_medical_record(const ClinicWrite& w, const CreateMedicalRecordPayload& p) {
  // With 5 in stock, two entries of 3 for the same item leave 2 after the first, and the second is
  // refused. The first deduction is then already written, so the caller must not commit after a
  // throw.
  for (const auto& item : p.administered_items) {
    if (item.quantity < 1) throw Refusal(RefusalKind::BadInput, "Quantity must be greater than zero");
    deduct_stock(w, item.item_id, item.quantity, "Failed to update inventory stock", "medical record");
  }
  std::string id = w.id_or_fresh(p.id, "medical_records");
  or_fail("Failed to insert medical record", [&] {
    w.db.run("INSERT INTO medical_records (id, pet_id, notes, date_added) VALUES (?1, ?2, ?3, ?4)",
             {id, p.pet_id, p.notes, p.date_added});
  });
  w.audit("create_medical_record", id, "Created medical record for pet: " + p.pet_id);
  return id;
}

JsonText list_medical_records(Db& db, const ListArgs& list) {
  return list_query(db,
                    "SELECT m.id, m.pet_id, m.notes, m.date_added, m.attachments FROM medical_records m "
                    "LEFT JOIN pets p ON m.pet_id = p.id",
                    " WHERE m.notes LIKE ?1 ESCAPE '\\' OR p.name LIKE ?1 ESCAPE '\\'", list, kRecord);
}

bool apply_update_medical_record(const ClinicWrite& w, const std::string& id, const UpdateMedicalRecordPayload& p) {
  int64_t changed = or_fail("Failed to update medical record", [&] {
    return w.db.run("UPDATE medical_records SET notes = ?1 WHERE id = ?2", {p.notes, id});
  });
  // SQLite counts a matched row even when the notes stay the same, so zero means the id is
  // unknown.
  if (changed == 0) return false;
  w.audit("update_medical_record", id, "Updated medical record notes");
  return true;
}

bool apply_delete_medical_record(const ClinicWrite& w, const std::string& id) {
  // Its own savepoint, so that an unknown id leaves the unlinking undone
  // whatever the caller does next.
  std::optional<Txn> txn;
  // The optional lets the savepoint open inside or_fail and still live until the function returns.
  or_fail("Transaction error", [&] { txn.emplace(w.db); });
  // The prescriptions stay; only their link to the record goes.
  or_fail("Failed to update prescriptions",
          [&] { w.db.run("UPDATE prescriptions SET record_id = NULL WHERE record_id = ?1", {id}); });
  int64_t deleted = or_fail("Failed to delete medical record",
                            [&] { return w.db.run("DELETE FROM medical_records WHERE id = ?1", {id}); });
  if (deleted == 0) return false;  // the savepoint rolls back
  // Written before the savepoint commits, so the deletion and its audit row stand or fall
  // together.
  log_audit_in_txn(w.db, "Commit error", w.user, "delete_medical_record", id, "Deleted medical record");
  or_fail("Commit error", [&] { txn->commit(); });
  return true;
}

}  // namespace kestrova
