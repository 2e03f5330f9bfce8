/*
 * Holds the waiting queue's SQL and its status rule. Each write runs its statement through
 * or_fail, which is given the failure text, and then adds an audit row; update and delete first
 * check that a row was matched. None of them commits, so the caller must do so after they return.
 * The listing is a plain read shaped by the column table below.
 */
#include "clinic/queue_sql.h"

#include "clinic/list_query.h"
#include "core/errors.h"

namespace kestrova {

namespace {

// The order here is the order shown in the refusal text. "done" and "completed" are separate
// values, and neither is turned into the other.
constexpr const char* kStatuses[] = {"waiting", "in_progress", "done", "cancelled", "completed"};

// Matched to the SELECT in list_queue_items by position, not by name, so change both together.
constexpr Column kQueueItemColumns[] = {
    {"id", Member::Text},
    {"pet_id", Member::Text},
    {"status", Member::Text},
    {"joined_at", Member::Integer},
    {"notes", Member::TextOrNull},
};
constexpr RowShape kQueueItem{"clinic_queue", kQueueItemColumns};

}  // namespace

bool is_queue_status(const std::string& status) {
  for (const char* s : kStatuses)
    if (status == s) return true;
  return false;
}

// The text starts as "[", size 1, so the first status gets no comma and each later one does.
std::string invalid_queue_status_text(const std::string& status) {
  std::string allowed = "[";
  for (const char* s : kStatuses) {
    if (allowed.size() > 1) allowed += ", ";
    allowed += std::string("\"") + s + "\"";
  }
  allowed += "]";
  return "Invalid status: '" + status + "'. Allowed statuses are: " + allowed;
}

void check_queue_status(const std::string& status) {
  if (!is_queue_status(status)) throw Refusal(RefusalKind::BadInput, invalid_queue_status_text(status));
}

// Writes the literal 'waiting' without a status check, so that word must stay in kStatuses.
std::string apply_create_queue_item(const ClinicWrite& w, const CreateQueuePayload& p) {
  std::string id = w.id_or_fresh(p.id, "clinic_queue");
  or_fail("Failed to insert queue item", [&] {
    w.db.run("INSERT INTO clinic_queue (id, pet_id, status, joined_at, notes) VALUES (?1, ?2, 'waiting', ?3, ?4)",
             {id, p.pet_id, p.joined_at, p.notes});
  });
  w.audit("create_queue_item", id, "Added pet " + p.pet_id + " to clinic queue");
  return id;
}

void apply_update_queue_item_status(const ClinicWrite& w, const std::string& id, const UpdateQueueStatusPayload& p) {
  check_queue_status(p.status);
  // SQLite counts matched rows, so setting the status a row already has still gives 1 and is not
  // taken for an unknown id.
  int64_t changed = or_fail("Failed to update queue item status", [&] {
    return w.db.run("UPDATE clinic_queue SET status = ?1 WHERE id = ?2", {p.status, id});
  });
  w.require_found(changed > 0, "Queue item not found");
  w.audit("update_queue_item_status", id, "Updated queue item status to " + p.status);
}

void apply_delete_queue_item(const ClinicWrite& w, const std::string& id) {
  int64_t deleted = or_fail("Failed to delete queue item",
                            [&] { return w.db.run("DELETE FROM clinic_queue WHERE id = ?1", {id}); });
  w.require_found(deleted > 0, "Queue item not found");
  w.audit("delete_queue_item", id, "Removed pet from queue");
}

// No ORDER BY and no paging: a caller that needs joining order must sort by joined_at.
JsonText list_queue_items(Db& db) {
  return read_list(db, "SELECT id, pet_id, status, joined_at, notes FROM clinic_queue", {}, kQueueItem);
}

}  // namespace kestrova
