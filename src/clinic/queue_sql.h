// The waiting queue's writes, reads and status rule, shared by the local
// commands and the hub's queue routes.
#pragma once

#include <optional>
#include <string>

#include "clinic/clinic_write.h"
#include "core/command.h"
#include "core/payloads.h"
#include "core/db.h"

namespace kestrova {

// One of "waiting", "in_progress", "done", "cancelled", "completed",
// compared byte for byte.
bool is_queue_status(const std::string& status);
// "Invalid status: '<status>'. Allowed statuses are: [\"waiting\", ...]"
std::string invalid_queue_status_text(const std::string& status);

// The queue writes of the page's commands and the hub's routes (see
// clinic_write.h). A new entry always starts "waiting"; an id that exists
// or a pet_id that names no pet is refused as a conflict ("Failed to insert
// queue item: ..."). A status outside the five is refused (Refusal
// BadInput, invalid_queue_status_text) before anything is written. An
// unknown id is refused with "Queue item not found" (not on a spoke).
std::string apply_create_queue_item(const ClinicWrite& w, const CreateQueuePayload& p);
void apply_update_queue_item_status(const ClinicWrite& w, const std::string& id, const UpdateQueueStatusPayload& p);
void apply_delete_queue_item(const ClinicWrite& w, const std::string& id);
// Refusal BadInput for a status outside the five.
void check_queue_status(const std::string& status);

// Every `QueueItem` (id, pet_id, status, joined_at, notes) of every status.
JsonText list_queue_items(Db& db);

}  // namespace kestrova
