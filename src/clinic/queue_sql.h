// The waiting queue's statements and status rule, shared by the local
// commands and the hub's queue routes. Each statement throws DbError with
// the database's message.
#pragma once

#include <optional>
#include <string>

#include "core/command.h"
#include "core/db.h"

namespace kestrova {

// One of "waiting", "in_progress", "done", "cancelled", "completed",
// compared byte for byte.
bool is_queue_status(const std::string& status);
// "Invalid status: '<status>'. Allowed statuses are: [\"waiting\", ...]"
std::string invalid_queue_status_text(const std::string& status);

// A new row always starts "waiting"; a pet_id that names no pet fails on
// the foreign key.
void insert_queue_item(Db& db, const std::string& id, const std::string& pet_id,
                       const std::optional<std::string>& notes, int64_t joined_at);
// Both answer false when no queue row has the id.
bool update_queue_item_status_row(Db& db, const std::string& id, const std::string& status);
bool delete_queue_item_row(Db& db, const std::string& id);

// Every `QueueItem` (id, pet_id, status, joined_at, notes) of every status.
json list_queue_items(Db& db);

}  // namespace kestrova
