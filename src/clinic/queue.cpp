// The page's waiting-queue commands.
#include "clinic/commands.h"
#include "clinic/list_query.h"
#include "clinic/queue_sql.h"
#include "clinic/refusal.h"
#include "core/errors.h"
#include "core/payloads.h"
#include "core/pending_changes.h"

namespace kestrova {

namespace {

json create_queue_item(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  std::string id = w.new_id("clinic_queue");
  const std::string& pet_id = a.text("petId");
  auto notes = a.opt_text("notes");
  int64_t joined_at = a.integer("joinedAt");
  if (w.spoke()) w.queue("/queue", "POST", to_json_text(CreateQueuePayload{id, pet_id, notes, joined_at, w.user()}));
  or_fail("Failed to insert queue item", [&] { insert_queue_item(w.db(), id, pet_id, notes, joined_at); });
  w.audit("create_queue_item", id, "Added pet " + pet_id + " to clinic queue");
  return id;
}

json get_queue_items(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return list_queue_items(r.db());
}

json update_queue_item_status(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  const std::string& id = a.text("id");
  const std::string& status = a.text("status");
  if (!is_queue_status(status)) throw CmdError(invalid_queue_status_text(status));
  if (w.spoke())
    w.queue("/queue/" + encode_path_segment(id), "PATCH", to_json_text(UpdateQueueStatusPayload{status, w.user()}));
  bool found =
      or_fail("Failed to update queue item status", [&] { return update_queue_item_status_row(w.db(), id, status); });
  require_found(found, w.spoke(), "Queue item not found");
  w.audit("update_queue_item_status", id, "Updated queue item status to " + status);
  return nullptr;
}

json delete_queue_item(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), {kAdmin, kStaff});
  const std::string& id = a.text("id");
  if (w.spoke()) w.queue("/queue/" + encode_path_segment(id), "DELETE", build_user_query_payload(w.user()));
  bool found = or_fail("Failed to delete queue item", [&] { return delete_queue_item_row(w.db(), id); });
  require_found(found, w.spoke(), "Queue item not found");
  w.audit("delete_queue_item", id, "Removed pet from queue");
  return nullptr;
}

}  // namespace

CommandList queue_commands() {
  return {
      {"create_queue_item",
       {{"petId", ArgKind::Text},
        {"notes", ArgKind::OptText},
        {"joinedAt", ArgKind::Int},
        {"sessionToken", ArgKind::Text}},
       Run::Sync,
       create_queue_item},
      {"get_queue_items", {{"sessionToken", ArgKind::Text}}, Run::Sync, get_queue_items},
      {"update_queue_item_status",
       {{"id", ArgKind::Text}, {"status", ArgKind::Text}, {"sessionToken", ArgKind::Text}},
       Run::Sync,
       update_queue_item_status},
      {"delete_queue_item", {{"id", ArgKind::Text}, {"sessionToken", ArgKind::Text}}, Run::Sync, delete_queue_item},
  };
}

}  // namespace kestrova
