#include "clinic/medical_records.h"

#include <optional>

#include "clinic/commands.h"
#include "clinic/inventory.h"
#include "clinic/refusal.h"
#include "core/audit.h"
#include "core/pending_changes.h"

namespace kestrova {

namespace {

json record_row(const Stmt& s) {
  json j;
  j["id"] = s.text(0);
  j["pet_id"] = s.text(1);
  j["notes"] = s.is_null(2) ? json(nullptr) : json(s.text(2));
  j["date_added"] = s.int64(3);
  // Handed over as stored; the page parses the list itself.
  j["attachments"] = s.is_null(4) ? json(nullptr) : json(s.text(4));
  return j;
}

}  // namespace

void insert_medical_record(Db& db, const std::string& id, const CreateMedicalRecordPayload& p) {
  std::optional<Txn> txn;
  or_fail("Transaction error", [&] { txn.emplace(db); });
  for (const auto& item : p.administered_items) {
    if (item.quantity < 1) throw Refusal(RefusalKind::BadInput, "Quantity must be greater than zero");
    deduct_stock(db, p.user_id, item.item_id, item.quantity, "Failed to update inventory stock", "medical record");
  }
  or_fail("Failed to insert medical record", [&] {
    db.run("INSERT INTO medical_records (id, pet_id, notes, date_added) VALUES (?1, ?2, ?3, ?4)",
           {id, p.pet_id, p.notes, p.date_added});
  });
  log_audit_in_txn(db, "Failed to commit transaction", p.user_id, "create_medical_record", id,
                   "Created medical record for pet: " + p.pet_id);
  or_fail("Failed to commit transaction", [&] { txn->commit(); });
}

json list_medical_records(Db& db, const ListArgs& list) {
  return list_query(db,
                    "SELECT m.id, m.pet_id, m.notes, m.date_added, m.attachments FROM medical_records m "
                    "LEFT JOIN pets p ON m.pet_id = p.id",
                    " WHERE m.notes LIKE ?1 ESCAPE '\\' OR p.name LIKE ?1 ESCAPE '\\'", list, record_row);
}

bool update_medical_record_notes(Db& db, std::string_view user_id, const std::string& id, const OptText& notes) {
  int64_t changed = or_fail("Failed to update medical record", [&] {
    return db.run("UPDATE medical_records SET notes = ?1 WHERE id = ?2", {notes, id});
  });
  if (changed == 0) return false;
  log_audit(db, user_id, "update_medical_record", id, "Updated medical record notes");
  return true;
}

bool delete_medical_record_rows(Db& db, std::string_view user_id, const std::string& id) {
  std::optional<Txn> txn;
  or_fail("Transaction error", [&] { txn.emplace(db); });
  // The prescriptions stay; only their link to the record goes.
  or_fail("Failed to update prescriptions",
          [&] { db.run("UPDATE prescriptions SET record_id = NULL WHERE record_id = ?1", {id}); });
  int64_t deleted =
      or_fail("Failed to delete medical record", [&] { return db.run("DELETE FROM medical_records WHERE id = ?1", {id}); });
  if (deleted == 0) return false;  // the transaction rolls back
  log_audit_in_txn(db, "Commit error", user_id, "delete_medical_record", id, "Deleted medical record");
  or_fail("Commit error", [&] { txn->commit(); });
  return true;
}

namespace {

std::string record_endpoint(const std::string& id) { return "/medical_records/" + encode_path_segment(id); }

json create_medical_record(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), {kVet, kAdmin});
  std::string id = w.new_id("medical_records");
  CreateMedicalRecordPayload p{id,        a.text("petId"), a.opt_text("notes"), a.integer("dateAdded"),
                               w.user(), a.administered_items("administeredItems")};
  // Queued before the checks: a record refused here still reaches the hub,
  // which judges it on its own stock.
  if (w.spoke()) w.queue("/medical_records", "POST", to_json_text(p));
  insert_medical_record(w.db(), id, p);
  return id;
}

json get_medical_records(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return list_medical_records(r.db(), ListArgs::from(a));
}

// A failed queueing fails these two as well: a change made only locally
// would be undone by the next pull from the hub.
json update_medical_record(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), {kAdmin, kVet});
  const std::string& id = a.text("id");
  OptText notes = a.opt_text("notes");
  if (w.spoke()) w.queue(record_endpoint(id), "PATCH", to_json_text(UpdateMedicalRecordPayload{notes, w.user()}));
  if (!update_medical_record_notes(w.db(), w.user(), id, notes))
    throw Refusal(RefusalKind::NotFound, "Medical record not found");
  return nullptr;
}

json delete_medical_record(CommandContext& c, const Args& a) {
  const std::string& id = a.text("id");
  {
    WriteFrame w(*c.state, a.text("sessionToken"), {kAdmin});
    if (w.spoke()) w.queue(record_endpoint(id), "DELETE", build_user_query_payload(w.user()));
    if (!delete_medical_record_rows(w.db(), w.user(), id))
      throw Refusal(RefusalKind::NotFound, "Medical record not found");
  }
  // Attachment files stay on disk: backups hold none, so a database restored
  // after a mistaken purge finds its records' scans where they were.
  return nullptr;
}

}  // namespace

CommandList medical_record_commands() {
  return {
      {"create_medical_record",
       {{"petId", ArgKind::Text},
        {"notes", ArgKind::OptText},
        {"dateAdded", ArgKind::Int},
        {"sessionToken", ArgKind::Text},
        {"administeredItems", ArgKind::AdministeredItems}},
       Run::Sync, create_medical_record},
      {"get_medical_records",
       {{"limit", ArgKind::OptInt},
        {"offset", ArgKind::OptInt},
        {"search", ArgKind::OptText},
        {"sessionToken", ArgKind::Text}},
       Run::Sync, get_medical_records},
      {"update_medical_record",
       {{"sessionToken", ArgKind::Text}, {"id", ArgKind::Text}, {"notes", ArgKind::OptText}},
       Run::Sync, update_medical_record},
      {"delete_medical_record", {{"sessionToken", ArgKind::Text}, {"id", ArgKind::Text}}, Run::Sync,
       delete_medical_record},
  };
}

}  // namespace kestrova
