// The page's prescription commands.
#include "clinic/commands.h"
#include "clinic/prescriptions_sql.h"
#include "core/clock.h"
#include "core/payloads.h"

namespace kestrova {

namespace {

// Builds the payload once and uses it twice: as the JSON a spoke queues for the hub, and as the
// input of the local write. The id made here is in both, so the two copies of the prescription can
// share it. Answers that id.
json create_prescription(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), {kVet, kAdmin});
  // Passed beside the payload, which has no field for it. Read before anything is queued or
  // written.
  int64_t created_at = unix_seconds_or_fail();
  CreatePrescriptionPayload p{w.new_id("prescriptions"),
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
  // With an item linked, a quantity of 0 or none stops here; without one, a quantity of 0 passes
  // and deducts nothing.
  check_prescription_numbers(p);  // before anything is queued
  // Queued before the stock checks: the hub judges a refused prescription
  // on its own stock.
  if (w.spoke()) w.queue("/prescriptions", "POST", to_json_text(p));
  // Throws on an unknown item or short stock, so the commit below is not reached.
  std::string id = apply_create_prescription(clinic_write(w), p, created_at);
  w.commit();
  return id;
}

JsonText get_prescriptions(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return list_prescriptions(r.db(), a.opt_text("petId"), ListArgs::from(a));
}

}  // namespace

// Each argument's name and kind must match what its handler reads: "recordId" is OptText because
// the handler calls opt_text on it.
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
       Run::Sync, get_prescriptions, Access::Read},
  };
}

}  // namespace kestrova
