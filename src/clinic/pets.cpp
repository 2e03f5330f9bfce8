// The page's pet commands.
#include "clinic/commands.h"
#include "clinic/list_query.h"
#include "clinic/pets_sql.h"
#include "clinic/refusal.h"
#include "core/errors.h"
#include "core/payloads.h"
#include "core/pending_changes.h"

namespace kestrova {

namespace {

// One payload, with its id already drawn, is both queued on a spoke and applied locally. ownerId
// is not looked up here; one that names no owner is refused by the insert itself.
json create_pet(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  CreatePetPayload p{w.new_id("pets"), a.text("ownerId"), a.text("name"), a.text("species"), a.opt_text("breed"),
                     w.user()};
  if (w.spoke()) w.queue("/pets", "POST", to_json_text(p));
  std::string id = apply_create_pet(clinic_write(w), p);
  w.commit();
  return id;
}

JsonText get_pets(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return list_pets(r.db(), ListArgs::from(a));
}

// Keyed by owner, so one id can bring several pets or none; get_pets_by_ids is keyed by the pets
// themselves.
JsonText get_pets_by_owner_ids(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return pets_by_owner_ids(r.db(), a.texts("ownerIds"));
}

JsonText get_pets_by_ids(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return pets_by_ids(r.db(), a.texts("petIds"));
}

// Takes no ownerId, so an update cannot move a pet to another owner. Name, species and breed are
// all replaced: a caller changing one must send the other two as they stand.
json update_pet(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  const std::string& id = a.text("id");
  UpdatePetPayload p{a.text("name"), a.text("species"), a.opt_text("breed"), w.user()};
  if (w.spoke()) w.queue("/pets/" + encode_path_segment(id), "PATCH", to_json_text(p));
  apply_update_pet(clinic_write(w), id, p);
  w.commit();
  return nullptr;
}

// Purging needs an admin, while creating and updating are open to kAllRoles. The WriteFrame has
// its own block, so it is destroyed after the commit and before the command returns.
json delete_pet(CommandContext& c, const Args& a) {
  const std::string& id = a.text("id");
  {
    WriteFrame w(*c.state, a.text("sessionToken"), {kAdmin});
    if (w.spoke()) w.queue("/pets/" + encode_path_segment(id), "DELETE", build_user_query_payload(w.user()));
    // Outside a spoke an unknown id is refused inside this call, after the purge statements have
    // run but before the commit.
    apply_delete_pet(clinic_write(w), id);
    w.commit();
  }
  // Attachment files stay on disk: backups hold none, so a database restored
  // after a mistaken purge finds its records' scans where they were.
  return nullptr;
}

}  // namespace

// A kind here and the getter in the handler change together: breed is OptText and read with
// opt_text, species is Text and read with text. The three lookups carry Access::Read.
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
       get_pets,
       Access::Read},
      {"get_pets_by_owner_ids",
       {{"ownerIds", ArgKind::TextList}, {"sessionToken", ArgKind::Text}},
       Run::Sync,
       get_pets_by_owner_ids,
       Access::Read},
      {"get_pets_by_ids",
       {{"petIds", ArgKind::TextList}, {"sessionToken", ArgKind::Text}},
       Run::Sync,
       get_pets_by_ids,
       Access::Read},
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
