// The page's pet commands.
#include "clinic/attachment_files.h"
#include "clinic/commands.h"
#include "clinic/list_query.h"
#include "clinic/pets_sql.h"
#include "clinic/refusal.h"
#include "core/errors.h"
#include "core/payloads.h"
#include "core/pending_changes.h"

namespace kestrova {

namespace {

json create_pet(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  std::string id = w.new_id("pets");
  const std::string& owner_id = a.text("ownerId");
  const std::string& name = a.text("name");
  const std::string& species = a.text("species");
  auto breed = a.opt_text("breed");
  if (w.spoke()) w.queue("/pets", "POST", to_json_text(CreatePetPayload{id, owner_id, name, species, breed, w.user()}));
  or_fail("Failed to insert pet", [&] { insert_pet(w.db(), id, owner_id, name, species, breed); });
  w.audit("create_pet", id, "Created pet: " + name + " (Owner: " + owner_id + ")");
  return id;
}

json get_pets(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return list_pets(r.db(), ListArgs::from(a));
}

json get_pets_by_owner_ids(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return pets_by_owner_ids(r.db(), a.texts("ownerIds"));
}

json get_pets_by_ids(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return pets_by_ids(r.db(), a.texts("petIds"));
}

json update_pet(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  const std::string& id = a.text("id");
  const std::string& name = a.text("name");
  const std::string& species = a.text("species");
  auto breed = a.opt_text("breed");
  if (w.spoke())
    w.queue("/pets/" + encode_path_segment(id), "PATCH",
            to_json_text(UpdatePetPayload{name, species, breed, w.user()}));
  bool found = or_fail("Failed to update pet", [&] { return update_pet_row(w.db(), id, name, species, breed); });
  require_found(found, w.spoke(), "Pet not found");
  w.audit("update_pet", id, "Updated pet: " + name);
  return nullptr;
}

json delete_pet(CommandContext& c, const Args& a) {
  const std::string& id = a.text("id");
  std::vector<std::string> records;
  {
    WriteFrame w(*c.state, a.text("sessionToken"), {kAdmin});
    if (w.spoke()) w.queue("/pets/" + encode_path_segment(id), "DELETE", build_user_query_payload(w.user()));
    auto purged = delete_pet_records(w.db(), id);
    require_found(purged.has_value(), w.spoke(), "Pet not found");
    w.audit("delete_pet", id, "Purged pet and all related records");
    if (purged) records = std::move(*purged);
  }  // committed here
  // The purged records' files go with them, once the deletion has committed.
  if (c.app) remove_record_folders(c.app->data_dir, records);
  return nullptr;
}

}  // namespace

CommandList pet_commands() {
  return {
      {"create_pet",
       {{"ownerId", ArgKind::Text},
        {"name", ArgKind::Text},
        {"species", ArgKind::Text},
        {"breed", ArgKind::OptText},
        {"sessionToken", ArgKind::Text}},
       Run::Sync,
       create_pet},
      {"get_pets",
       {{"limit", ArgKind::OptInt},
        {"offset", ArgKind::OptInt},
        {"search", ArgKind::OptText},
        {"sessionToken", ArgKind::Text}},
       Run::Sync,
       get_pets},
      {"get_pets_by_owner_ids",
       {{"ownerIds", ArgKind::TextList}, {"sessionToken", ArgKind::Text}},
       Run::Sync,
       get_pets_by_owner_ids},
      {"get_pets_by_ids", {{"petIds", ArgKind::TextList}, {"sessionToken", ArgKind::Text}}, Run::Sync, get_pets_by_ids},
      {"update_pet",
       {{"id", ArgKind::Text},
        {"name", ArgKind::Text},
        {"species", ArgKind::Text},
        {"breed", ArgKind::OptText},
        {"sessionToken", ArgKind::Text}},
       Run::Sync,
       update_pet},
      {"delete_pet", {{"id", ArgKind::Text}, {"sessionToken", ArgKind::Text}}, Run::Sync, delete_pet},
  };
}

}  // namespace kestrova
