// The prescriptions' writes and reads, shared by the local commands and the
// hub's prescription routes.
#pragma once

#include <cstdint>
#include <string>

#include "clinic/clinic_write.h"
#include "clinic/list_query.h"
#include "core/payloads.h"

namespace kestrova {

// The desk's rule for a prescription's numbers, refused (BadInput)
// otherwise: a duration of whole days, at least 1, written in plain
// digits; and, when an inventory item is linked, a quantity to deduct of at
// least 1 (a link that deducts nothing would leave the stock wrong without
// a word). The page's command checks it before anything is queued; the
// shared write below does not, so the hub takes a peer's prescription as
// its route has it (a free-text duration, a link without a quantity of at
// least 1 deducting nothing) and a desk's own change re-applied is never
// refused for it.
void check_prescription_numbers(const CreatePrescriptionPayload& p);
inline constexpr const char* kRxDurationText = "Duration must be a whole number of days, at least 1.";
inline constexpr const char* kRxQuantityText =
    "Quantity to deduct must be a whole number of at least 1 when an inventory item is linked.";

// The prescription write of the page's command, the hub's route and the
// re-apply (see clinic_write.h). Answers the prescription's id. When an
// inventory item is linked with a quantity of at least 1, deducts it first
// (an unknown item: NotFound; short stock: Conflict); then inserts the
// prescription, dated `created_at`.
std::string apply_create_prescription(const ClinicWrite& w, const CreatePrescriptionPayload& p, int64_t created_at);

// Optionally one pet's (an empty id counts as none), searched by medication
// or pet name, paged; no ordering.
JsonText list_prescriptions(Db& db, const OptText& pet_id, const ListArgs& list);

}  // namespace kestrova
