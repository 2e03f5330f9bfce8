#include "clinic/pet_purge.h"

#include <vector>

namespace kestrova {

namespace {

// Every id the query answers, read whole before anything is deleted.
std::vector<std::string> ids_of(Db& db, const char* sql, const std::string& key) {
  Stmt st(db, sql);
  st.bind(1, key);
  std::vector<std::string> ids;
  while (st.step()) ids.push_back(st.text(0));
  return ids;
}

}  // namespace

std::vector<std::string> purge_pet_records(Db& db, const std::string& pet_id) {
  db.run("DELETE FROM clinic_queue WHERE pet_id = ?1", {pet_id});
  db.run("DELETE FROM appointments WHERE pet_id = ?1", {pet_id});

  // A prescription pointing at one of these records goes too, whichever
  // pet it names: it would otherwise block the record's deletion.
  std::vector<std::string> records = ids_of(db, "SELECT id FROM medical_records WHERE pet_id = ?1", pet_id);
  for (const auto& record : records)
    db.run("DELETE FROM prescriptions WHERE record_id = ?1", {record});
  db.run("DELETE FROM prescriptions WHERE pet_id = ?1", {pet_id});
  db.run("DELETE FROM medical_records WHERE pet_id = ?1", {pet_id});

  for (const auto& invoice : ids_of(db, "SELECT id FROM invoices WHERE pet_id = ?1", pet_id))
    db.run("DELETE FROM invoice_items WHERE invoice_id = ?1", {invoice});
  db.run("DELETE FROM invoices WHERE pet_id = ?1", {pet_id});
  return records;
}

}  // namespace kestrova
