// Files attached to medical records: copied into the record's folder under
// the data folder and listed in the record's `attachments` column. The two
// writers do their file work first; on a spoke they then queue the change
// for the hub instead of writing an audit row.

#include <filesystem>

#include "clinic/attachment_files.h"
#include "clinic/attachment_list.h"
#include "clinic/attachment_names.h"
#include "clinic/attachment_store.h"
#include "clinic/commands.h"
#include "core/audit.h"
#include "core/clock.h"
#include "core/errors.h"
#include "core/ids.h"
#include "core/network_config.h"
#include "core/payloads.h"
#include "core/pending_changes.h"
#include "core/permission.h"
#include "core/write_frame.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

void check_name(std::string_view name) {
  if (!is_valid_attachment_name(name)) throw CmdError("Invalid filename");
}

AppHandle& handle(CommandContext& c) {
  if (!c.app) throw CmdError("Application handle is not available");
  return *c.app;
}

std::string record_endpoint(const std::string& record_id) {
  return "/medical_records/" + encode_path_segment(record_id) + "/attachments";
}

// The hub takes an attachment of up to 25 MiB. A spoke refuses a larger
// file before copying it, so nothing is queued that the hub would refuse
// (which would mark the upload done while the file never arrives).
constexpr uint64_t kSpokeAttachmentLimit = 25u * 1024 * 1024;

json select_and_copy_attachment(CommandContext& c, const Args& a) {
  const std::string& record_id = a.text("recordId");
  std::string user = check_permission(*c.state, a.text("sessionToken"), {kAdmin, kVet});
  check_name(record_id);
  AppHandle& app = handle(c);
  bool spoke = false;
  {
    // Refused before the dialog, so no file is copied for a list that
    // cannot take it.
    auto r = c.state->db->read();
    list_for_append(r.db(), record_id);
    spoke = load_network_config(r.db()).is_spoke();
  }

  if (!app.dialogs) throw CmdError("File dialog is not available");
  auto chosen = app.dialogs->open_file(
      "", {{"Documents and Images", {"pdf", "png", "jpg", "jpeg", "gif", "txt", "doc", "docx"}}});
  if (!chosen) throw CmdError("No file selected");
  std::string name = file_name_text(*chosen);
  if (name.empty()) throw CmdError("Invalid file name");
  check_name(name);
  // The copy is written whole under a temporary name before it takes any
  // name of the list: a copy that fails half-way (a full disk) leaves the
  // stored files as they were.
  fs::path dir = attachment_dir(app.data_dir, record_id);
  StagedFile staged = StagedFile::copy_of(*chosen, dir, [spoke](uint64_t size) {
    if (spoke && size > kSpokeAttachmentLimit)
      throw CmdError("File is too large: attachments sent to the Hub can be at most 25 MiB.");
  });

  // Held from the list read to the answer, so two writers of one list
  // never overwrite each other's entry nor take the same name.
  auto l = c.state->db->lock();
  Db& db = l.db();
  NetworkConfig config = load_network_config(db);
  std::string stored = attach_staged_file(db, record_id, name, staged, [&](const std::string& stored) {
    if (config.is_spoke())
      queue_pending_change(db, record_endpoint(record_id), "POST",
                           attachment_payload_text(stored, dir / stored));
    else
      log_audit(db, user, "add_attachment", record_id, "Attached file: " + stored);
  });
  return stored;
}

json open_attachment(CommandContext& c, const Args& a) {
  const std::string& record_id = a.text("recordId");
  const std::string& filename = a.text("filename");
  check_permission(*c.state, a.text("sessionToken"), {kAdmin, kStaff, kVet});
  check_name(filename);
  check_name(record_id);
  AppHandle& app = handle(c);

  // A record that does not exist (a deleted one included) has no files to
  // open, whatever its folder may still hold.
  bool spoke = false;
  {
    auto r = or_fail("Failed to open file", [&] { return c.state->db->read(); });
    spoke = load_network_config(r.db()).is_spoke();
    StoredAttachments s = or_fail("Failed to open file", [&] { return get_record_attachments(r.db(), record_id); });
    if (!s.found) throw Refusal(RefusalKind::NotFound, "Medical record not found");
  }
  std::error_code ec;
  fs::path path = fs::absolute(attachment_path(app.data_dir, record_id, filename), ec);
  if (ec) throw CmdError("Failed to open file: " + ec.message());
  if (!fs::exists(path, ec))
    throw CmdError(spoke ? "File missing locally. Please wait for sync." : "File not found.");
  if (!app.opener) throw CmdError("Failed to open file: no program is set up to open files");
  Status opened;
  try {
    opened = app.opener->open(path);
  } catch (const std::exception& e) {  // the unexpected, worded the same
    opened = Status::fail(e.what());
  }
  if (!opened) throw CmdError("Failed to open file: " + opened.error);
  return nullptr;
}

json delete_attachment(CommandContext& c, const Args& a) {
  const std::string& record_id = a.text("recordId");
  const std::string& attachment_id = a.text("attachmentId");
  std::string user = check_permission(*c.state, a.text("sessionToken"), {kAdmin, kVet});
  check_name(record_id);
  AppHandle& app = handle(c);

  auto l = c.state->db->lock();
  Db& db = l.db();
  // Read before any change, so a failure here leaves entry and file alone.
  NetworkConfig config = load_network_config(db);
  StoredAttachments stored;
  try {
    stored = get_record_attachments(db, record_id);
  } catch (const DbError&) {
    throw CmdError("No attachments found on this record");
  }
  if (!stored.found || !stored.text) throw CmdError("No attachments found on this record");
  AttachmentList list = parse_attachment_list(*stored.text).value_or(AttachmentList::array());
  auto index = find_attachment(list, "id", attachment_id);
  if (!index) throw CmdError("Attachment not found.");
  auto name_it = list[*index].find("name");
  if (name_it == list[*index].end() || !name_it->is_string()) throw CmdError("Attachment not found.");
  std::string name = *name_it;
  EntryRemoval removal = remove_attachment_entry(list, *index);

  or_fail("Failed to update database", [&] {
    Txn txn(db);
    set_record_attachments(db, record_id, removal.list_text);
    if (config.is_spoke())
      queue_pending_change(db, record_endpoint(record_id) + "/" + encode_path_segment(name), "DELETE",
                           build_user_query_payload(user));
    else
      log_audit(db, user, "delete_attachment", record_id, "Deleted attachment: " + name);
    txn.commit();
  });

  // The file goes once no entry names it.
  if (removal.file) remove_attachment_file(attachment_path(app.data_dir, record_id, *removal.file));
  return nullptr;
}

}  // namespace

CommandList attachment_commands() {
  return {
      {"select_and_copy_attachment",
       {{"recordId", ArgKind::Text}, {"sessionToken", ArgKind::Text}},
       Run::Sync,
       select_and_copy_attachment},
      {"open_attachment",
       {{"recordId", ArgKind::Text}, {"filename", ArgKind::Text}, {"sessionToken", ArgKind::Text}},
       Run::Sync,
       open_attachment},
      {"delete_attachment",
       {{"recordId", ArgKind::Text}, {"attachmentId", ArgKind::Text}, {"sessionToken", ArgKind::Text}},
       Run::Sync,
       delete_attachment},
  };
}

}  // namespace kestrova
