#include "clinic/prescriptions_sql.h"

#include "clinic/inventory_sql.h"
#include "core/errors.h"

namespace kestrova {

namespace {

// A prescription whose pet row is gone still lists.
constexpr Column kPrescriptionColumns[] = {
    {"id", Member::Text},
    {"pet_id", Member::Text},
    {"pet_name", Member::TextOrUnknown},
    {"record_id", Member::TextOrNull},
    {"medication_name", Member::Text},
    {"dosage", Member::Text},
    {"frequency", Member::Text},
    {"duration", Member::Text},
    {"instructions", Member::TextOrNull},
    {"created_at", Member::Integer},
};
constexpr RowShape kPrescription{"prescriptions", kPrescriptionColumns};

// Plain digits only: no sign, blank, fraction or unit ("7 days" would print
// "7 days days"); leading zeros pass, the value is what counts.
bool whole_days(const std::string& text) {
  if (text.empty()) return false;
  bool above_zero = false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    if (c != '0') above_zero = true;
  }
  return above_zero;
}

}  // namespace

void check_prescription_numbers(const CreatePrescriptionPayload& p) {
  if (!whole_days(p.duration)) throw Refusal(RefusalKind::BadInput, kRxDurationText);
  if (p.inventory_item_id && (!p.quantity || *p.quantity < 1)) throw Refusal(RefusalKind::BadInput, kRxQuantityText);
}

std::string apply_create_prescription(const ClinicWrite& w, const CreatePrescriptionPayload& p, int64_t created_at) {
  // A quantity without an item, an item without a quantity, or a quantity
  // below 1 is no link: nothing is deducted.
  if (p.inventory_item_id && p.quantity && *p.quantity >= 1)
    deduct_stock(w, *p.inventory_item_id, *p.quantity, "Failed to update stock", "prescription");
  std::string id = w.id_or_fresh(p.id, "prescriptions");
  or_fail("Failed to insert prescription", [&] {
    w.db.run("INSERT INTO prescriptions (id, pet_id, record_id, medication_name, dosage, frequency, duration, "
             "instructions, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
             {id, p.pet_id, p.record_id, p.medication_name, p.dosage, p.frequency, p.duration, p.instructions,
              created_at});
  });
  w.audit("create_prescription", id, "Prescribed " + p.medication_name + " to pet " + p.pet_id);
  return id;
}

JsonText list_prescriptions(Db& db, const OptText& pet_id, const ListArgs& list) {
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
  return list_query(db, base, search, list, kPrescription, std::move(params));
}

}  // namespace kestrova
