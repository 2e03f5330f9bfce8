// The page's medical record commands.
#include "clinic/commands.h"
#include "clinic/medical_records_sql.h"
#include "core/payloads.h"
#include "core/pending_changes.h"

namespace kestrova {

namespace {

std::string record_endpoint(const std::string& id) { return "/medical_records/" + encode_path_segment(id); }

json create_medical_record(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), {kVet, kAdmin});
  CreateMedicalRecordPayload p{w.new_id("medical_records"), a.text("petId"),
                               a.opt_text("notes"),           a.integer("dateAdded"),
                               w.user(),                      a.administered_items("administeredItems")};
  // Queued before the checks: a record refused here still reaches the hub,
  // which judges it on its own stock.
  if (w.spoke()) w.queue("/medical_records", "POST", to_json_text(p));
  std::string id = apply_create_medical_record(clinic_write(w), p);
  w.commit();
  return id;
}

JsonText get_medical_records(CommandContext& c, const Args& a) {
  ReadFrame r(*c.state, a.text("sessionToken"), kAllRoles);
  return list_medical_records(r.db(), ListArgs::from(a));
}

// A failed queueing fails these two as well: a change made only locally
// would be undone by the next pull from the hub.
json update_medical_record(CommandContext& c, const Args& a) {
  WriteFrame w(*c.state, a.text("sessionToken"), {kAdmin, kVet});
  const std::string& id = a.text("id");
  UpdateMedicalRecordPayload p{a.opt_text("notes"), w.user()};
  if (w.spoke()) w.queue(record_endpoint(id), "PATCH", to_json_text(p));
  if (!apply_update_medical_record(clinic_write(w), id, p))
    throw Refusal(RefusalKind::NotFound, "Medical record not found");
  w.commit();
  return nullptr;
}

json delete_medical_record(CommandContext& c, const Args& a) {
  const std::string& id = a.text("id");
  {
    WriteFrame w(*c.state, a.text("sessionToken"), {kAdmin});
    if (w.spoke()) w.queue(record_endpoint(id), "DELETE", build_user_query_payload(w.user()));
    if (!apply_delete_medical_record(clinic_write(w), id))
      throw Refusal(RefusalKind::NotFound, "Medical record not found");
    w.commit();
  }
  // Attachment files stay on disk: backups hold none, so a database restored
  // after a mistaken purge finds its records' scans where they were.
  return nullptr;
}

}  // namespace

CommandList medical_record_commands() {
  return {
      {"create_medical_record",
       {{"petId", ArgKind::Text},
        {"notes", ArgKind::OptText},
        {"dateAdded", ArgKind::Int},
        {"sessionToken", ArgKind::Text},
        {"administeredItems", ArgKind::AdministeredItems}},
       Run::Sync, create_medical_record},
      {"get_medical_records",
       {{"limit", ArgKind::OptInt},
        {"offset", ArgKind::OptInt},
        {"search", ArgKind::OptText},
        {"sessionToken", ArgKind::Text}},
       Run::Sync, get_medical_records, Access::Read},
      {"update_medical_record",
       {{"sessionToken", ArgKind::Text}, {"id", ArgKind::Text}, {"notes", ArgKind::OptText}},
       Run::Sync, update_medical_record},
      {"delete_medical_record", {{"sessionToken", ArgKind::Text}, {"id", ArgKind::Text}}, Run::Sync,
       delete_medical_record},
  };
}

}  // namespace kestrova
