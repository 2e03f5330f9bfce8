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

// The joining time comes from the page's joinedAt, not from a clock read here. The new id goes
// into the payload before it is queued, so the hub's route gets the same id as the local row.
json create_queue_item(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  CreateQueuePayload p{w.new_id("clinic_queue"), a.text("petId"), a.opt_text("notes"), a.integer("joinedAt"),
                       w.user()};
  if (w.spoke()) w.queue("/queue", "POST", to_json_text(p));
  std::string id = apply_create_queue_item(clinic_write(w), p);
  w.commit();
  return id;
}

JsonText get_queue_items(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return list_queue_items(r.db());
}

// The status is checked here and again in the apply step. Without this first check a spoke would
// queue a change with a bad status before the local write refused it.
json update_queue_item_status(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  const std::string& id = a.text("id");
  UpdateQueueStatusPayload p{a.text("status"), w.user()};
  check_queue_status(p.status);  // before anything is queued
  // The id travels only in the path, so it is encoded as one segment: a slash inside it must not
  // split the route. The body holds the status and the user.
  if (w.spoke()) w.queue("/queue/" + encode_path_segment(id), "PATCH", to_json_text(p));
  apply_update_queue_item_status(clinic_write(w), id, p);
  w.commit();
  return nullptr;
}

// Narrower than the other queue commands, which take kAllRoles.
json delete_queue_item(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), {kAdmin, kStaff});
  const std::string& id = a.text("id");
  // A DELETE has no fields to change, so its payload is built from the acting user alone.
  if (w.spoke()) w.queue("/queue/" + encode_path_segment(id), "DELETE", build_user_query_payload(w.user()));
  apply_delete_queue_item(clinic_write(w), id);
  w.commit();
  return nullptr;
}

}  // namespace

// Only the listing is marked Access::Read; the other three open a WriteFrame.
CommandList queue_commands() {
  return {
      {"create_queue_item",
       {{"petId", ArgKind::Text},
        {"notes", ArgKind::OptText},
        {"joinedAt", ArgKind::Int},
        {"sessionToken", ArgKind::Text}},
       Run::Sync,
       create_queue_item},
      {"get_queue_items", {{"sessionToken", ArgKind::Text}}, Run::Sync, get_queue_items, Access::Read},
      {"update_queue_item_status",
       {{"id", ArgKind::Text}, {"status", ArgKind::Text}, {"sessionToken", ArgKind::Text}},
       Run::Sync,
       update_queue_item_status},
      {"delete_queue_item", {{"id", ArgKind::Text}, {"sessionToken", ArgKind::Text}}, Run::Sync, delete_queue_item},
  };
}

}  // namespace kestrova
