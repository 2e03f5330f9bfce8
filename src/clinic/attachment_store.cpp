/*
 * Adds a staged file to a record's attachment list and looks for a listed copy with the same
 * bytes. The free name is chosen from the list as read and the column is then rewritten whole,
 * which is why the database lock has to span the entire attach. The file gets its name before the
 * database changes, so a later failure must delete it again.
 */
#include "clinic/attachment_store.h"

#include "core/clock.h"
#include "core/errors.h"
#include "core/ids.h"

namespace kestrova {

namespace fs = std::filesystem;

AttachmentList list_for_append(Db& db, const std::string& record_id) {
  StoredAttachments s = or_fail("Failed to read attachment list", [&] { return get_record_attachments(db, record_id); });
  if (!s.found) throw Refusal(RefusalKind::NotFound, "Medical record not found");
  if (!s.text) throw Refusal(RefusalKind::Conflict, "Failed to read attachment list: the list is NULL");
  auto list = parse_attachment_list(*s.text);
  if (!list)
    throw Refusal(RefusalKind::Conflict, "Failed to read attachment list: the stored list is not a JSON array");
  return std::move(*list);
}

std::string attach_staged_file(Db& db, const std::string& record_id, std::string_view wanted, StagedFile& staged,
                               const std::function<void(const std::string&)>& also) {
  AttachmentList list = list_for_append(db, record_id);
  fs::path dir = staged.dir();
  // A name the record already lists gets a free variant ("xray (2).txt"):
  // two entries never share one file.
  std::string stored = staged.place(wanted, list);
  // From here the file stands under its final name, so whatever throws below must pass through the
  // catch that deletes it.
  try {
    // When the clock gives no value the entry is dated 0 instead of the attach failing.
    append_attachment_entry(list, stored, unix_seconds().value_or(0), uuid_v4());
    std::string text;
    try {
      // dump() throws on a string that is not valid UTF-8, and that may sit in an older entry as
      // well as the new one.
      text = attachment_list_text(list);
    } catch (const nlohmann::json::exception& e) {
      throw CmdError(e.what());
    }
    // The entry and what goes with it stand or fall together.
    or_fail("Failed to update database", [&] {
      Txn txn(db);
      set_record_attachments(db, record_id, text);
      // Run before the commit, so an exception from `also` skips it and the placed file is
      // deleted.
      also(stored);
      txn.commit();
    });
  } catch (...) {
    remove_attachment_file(dir / stored);  // no entry names it
    throw;
  }
  return stored;
}

std::optional<std::string> listed_copy_of(const AttachmentList& list, const fs::path& dir, std::string_view wanted,
                                          const StagedFile& file) {
  // The search ends at the first name the list lacks. With "xray.txt" and "xray (2).txt" listed
  // and the upload equal to the second, n = 1 differs in bytes and n = 2 is returned; if neither
  // matched, n = 3 would be unlisted and the answer none.
  for (int n = 1;; ++n) {
    std::string name = n == 1 ? std::string(wanted) : numbered_name(wanted, n);
    if (!find_attachment(list, "name", name)) return std::nullopt;
    if (file.same_bytes_as(dir / name)) return name;
  }
}

}  // namespace kestrova
