#include "clinic/prescriptions.h"

#include <optional>

#include "clinic/commands.h"
#include "clinic/inventory.h"
#include "core/audit.h"
#include "core/clock.h"
#include "core/errors.h"

namespace kestrova {

namespace {

// A prescription whose pet row is gone still lists.
std::string name_or_unknown(const Stmt& s, int col) {
  try {
    return s.text(col);
  } catch (const DbError&) {
    return "Unknown";
  }
}

json opt_text_json(const Stmt& s, int col) {
  auto v = s.opt_text(col);
  return v ? json(*v) : json(nullptr);
}

json prescription_row(const Stmt& s) {
  json j;
  j["id"] = s.text(0);
  j["pet_id"] = s.text(1);
  j["pet_name"] = name_or_unknown(s, 2);
  j["record_id"] = opt_text_json(s, 3);
  j["medication_name"] = s.text(4);
  j["dosage"] = s.text(5);
  j["frequency"] = s.text(6);
  j["duration"] = s.text(7);
  j["instructions"] = opt_text_json(s, 8);
  j["created_at"] = s.int64(9);
  return j;
}

}  // namespace

void insert_prescription(Db& db, const std::string& id, const CreatePrescriptionPayload& p, int64_t created_at) {
  std::optional<Txn> txn;
  or_fail("Transaction error", [&] { txn.emplace(db); });
  // A quantity of 0 or less, or only one of item and quantity, is no link.
  if (p.inventory_item_id && p.quantity && *p.quantity > 0)
    deduct_stock(db, p.user_id, *p.inventory_item_id, *p.quantity, "Failed to update stock", "prescription");
  or_fail("Failed to insert prescription", [&] {
    db.run("INSERT INTO prescriptions (id, pet_id, record_id, medication_name, dosage, frequency, duration, "
           "instructions, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
           {id, p.pet_id, p.record_id, p.medication_name, p.dosage, p.frequency, p.duration, p.instructions,
            created_at});
  });
  log_audit_in_txn(db, "Failed to commit transaction", p.user_id, "create_prescription", id,
                   "Prescribed " + p.medication_name + " to pet " + p.pet_id);
  or_fail("Failed to commit transaction", [&] { txn->commit(); });
}

json list_prescriptions(Db& db, const OptText& pet_id, const ListArgs& list) {
  std::string base =
      "SELECT pr.id, pr.pet_id, p.name, pr.record_id, pr.medication_name, pr.dosage, pr.frequency, pr.duration, "
      "pr.instructions, pr.created_at FROM prescriptions pr LEFT JOIN pets p ON pr.pet_id = p.id";
  std::vector<Value> params;
  const char* search = " WHERE (pr.medication_name LIKE ?1 ESCAPE '\\' OR p.name LIKE ?1 ESCAPE '\\')";
  if (pet_id && !pet_id->empty()) {
    base += " WHERE pr.pet_id = ?1";
    params.push_back(*pet_id);
    search = " AND (pr.medication_name LIKE ?2 ESCAPE '\\' OR p.name LIKE ?2 ESCAPE '\\')";
  }
  return list_query(db, base, search, list, prescription_row, std::move(params));
}

namespace {

json create_prescription(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), {kVet, kAdmin});
  std::string id = w.new_id("prescriptions");
  int64_t created_at = unix_seconds_or_fail();
  CreatePrescriptionPayload p{id,
                              a.text("petId"),
                              a.opt_text("recordId"),
                              a.text("medicationName"),
                              a.text("dosage"),
                              a.text("frequency"),
                              a.text("duration"),
                              a.opt_text("instructions"),
                              w.user(),
                              a.opt_text("inventoryItemId"),
                              a.opt_int("quantity")};
  // Queued before the checks: the hub judges a refused prescription on its
  // own stock.
  if (w.spoke()) w.queue("/prescriptions", "POST", to_json_text(p));
  insert_prescription(w.db(), id, p, created_at);
  return id;
}

json get_prescriptions(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return list_prescriptions(r.db(), a.opt_text("petId"), ListArgs::from(a));
}

}  // namespace

CommandList prescription_commands() {
  return {
      {"create_prescription",
       {{"petId", ArgKind::Text},
        {"recordId", ArgKind::OptText},
        {"medicationName", ArgKind::Text},
        {"dosage", ArgKind::Text},
        {"frequency", ArgKind::Text},
        {"duration", ArgKind::Text},
        {"instructions", ArgKind::OptText},
        {"sessionToken", ArgKind::Text},
        {"inventoryItemId", ArgKind::OptText},
        {"quantity", ArgKind::OptInt}},
       Run::Sync, create_prescription},
      {"get_prescriptions",
       {{"petId", ArgKind::OptText},
        {"limit", ArgKind::OptInt},
        {"offset", ArgKind::OptInt},
        {"search", ArgKind::OptText},
        {"sessionToken", ArgKind::Text}},
       Run::Sync, get_prescriptions},
  };
}

}  // namespace kestrova
