#include "clinic/queue_sql.h"

#include "clinic/row_json.h"
#include "core/rows.h"

namespace kestrova {

namespace {

constexpr const char* kStatuses[] = {"waiting", "in_progress", "done", "cancelled", "completed"};

json queue_row(const Stmt& s) {
  json j;
  j["id"] = s.text(0);
  j["pet_id"] = s.text(1);
  j["status"] = s.text(2);
  j["joined_at"] = s.int64(3);
  j["notes"] = text_or_null(s.opt_text(4));
  return j;
}

}  // namespace

bool is_queue_status(const std::string& status) {
  for (const char* s : kStatuses)
    if (status == s) return true;
  return false;
}

std::string invalid_queue_status_text(const std::string& status) {
  std::string allowed = "[";
  for (const char* s : kStatuses) {
    if (allowed.size() > 1) allowed += ", ";
    allowed += std::string("\"") + s + "\"";
  }
  allowed += "]";
  return "Invalid status: '" + status + "'. Allowed statuses are: " + allowed;
}

void insert_queue_item(Db& db, const std::string& id, const std::string& pet_id,
                       const std::optional<std::string>& notes, int64_t joined_at) {
  db.run("INSERT INTO clinic_queue (id, pet_id, status, joined_at, notes) VALUES (?1, ?2, 'waiting', ?3, ?4)",
         {id, pet_id, joined_at, notes});
}

bool update_queue_item_status_row(Db& db, const std::string& id, const std::string& status) {
  return db.run("UPDATE clinic_queue SET status = ?1 WHERE id = ?2", {status, id}) > 0;
}

bool delete_queue_item_row(Db& db, const std::string& id) {
  return db.run("DELETE FROM clinic_queue WHERE id = ?1", {id}) > 0;
}

json list_queue_items(Db& db) {
  return read_rows(db, "SELECT id, pet_id, status, joined_at, notes FROM clinic_queue", {}, queue_row);
}

}  // namespace kestrova
