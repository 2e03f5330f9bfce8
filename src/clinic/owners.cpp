// The page's owner commands.
#include "clinic/commands.h"
#include "clinic/list_query.h"
#include "clinic/owners_sql.h"
#include "clinic/refusal.h"
#include "core/errors.h"
#include "core/payloads.h"
#include "core/pending_changes.h"

namespace kestrova {

namespace {

// The id is drawn before the payload is serialized, so on a spoke the queued POST and the local
// insert carry the same one. The answer is the id apply_create_owner returns.
json create_owner(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  CreateOwnerPayload p{w.new_id("owners"), a.text("name"), a.opt_text("phone"), a.integer("createdAt"), w.user()};
  if (w.spoke()) w.queue("/owners", "POST", to_json_text(p));
  std::string id = apply_create_owner(clinic_write(w), p);
  // Reached only if the insert and its audit entry went through; an exception thrown above skips
  // it.
  w.commit();
  return id;
}

JsonText get_owners(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return list_owners(r.db(), ListArgs::from(a));
}

JsonText get_owners_by_ids(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return owners_by_ids(r.db(), a.texts("ownerIds"));
}

// The payload holds replacement values, not a patch: a phone left out clears the stored one. The
// id travels in the path alone.
json update_owner(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), kAllRoles);
  const std::string& id = a.text("id");
  UpdateOwnerPayload p{a.text("name"), a.opt_text("phone"), w.user()};
  // Encoded so that an id holding a slash, say a/b, stays one segment of the path; the local
  // update below takes the raw id.
  if (w.spoke()) w.queue("/owners/" + encode_path_segment(id), "PATCH", to_json_text(p));
  apply_update_owner(clinic_write(w), id, p);
  w.commit();
  return nullptr;
}

// Admins only, unlike the other owner commands. The purged record ids that apply_delete_owner
// returns are dropped, since no files are removed here.
json delete_owner(CommandContext& c, const Args& a) {
  const std::string& id = a.text("id");
  {
    WriteFrame w(*c.state, a.text("sessionToken"), {kAdmin});
    if (w.spoke()) w.queue("/owners/" + encode_path_segment(id), "DELETE", build_user_query_payload(w.user()));
    apply_delete_owner(clinic_write(w), id);
    w.commit();
  }
  // Attachment files stay on disk: backups hold none, so a database restored
  // after a mistaken purge finds its records' scans where they were.
  return nullptr;
}

}  // namespace

// Names and kinds must agree with what each handler asks of Args: createdAt is Int because
// create_owner reads it with integer(). The two lookups are marked Access::Read; the writes leave
// that field at its default.
CommandList owner_commands() {
  return {
      {"create_owner",
       {{"name", ArgKind::Text},
        {"phone", ArgKind::OptText},
        {"createdAt", ArgKind::Int},
        {"sessionToken", ArgKind::Text}},
       Run::Sync,
       create_owner},
      {"get_owners",
       {{"limit", ArgKind::OptInt},
        {"offset", ArgKind::OptInt},
        {"search", ArgKind::OptText},
        {"sessionToken", ArgKind::Text}},
       Run::Sync,
       get_owners,
       Access::Read},
      {"get_owners_by_ids",
       {{"ownerIds", ArgKind::TextList}, {"sessionToken", ArgKind::Text}},
       Run::Sync,
       get_owners_by_ids,
       Access::Read},
      {"update_owner",
       {{"id", ArgKind::Text}, {"name", ArgKind::Text}, {"phone", ArgKind::OptText}, {"sessionToken", ArgKind::Text}},
       Run::Sync,
       update_owner},
      {"delete_owner", {{"id", ArgKind::Text}, {"sessionToken", ArgKind::Text}}, Run::Sync, delete_owner},
  };
}

}  // namespace kestrova
