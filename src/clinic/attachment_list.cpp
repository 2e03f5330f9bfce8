/*
 * Reads, edits and writes back the JSON list held in one column of a medical record, and deletes a
 * file on disk. A caller fetches the text, parses it, changes the list in memory and stores its
 * dump. Nothing here opens a transaction or keeps state between calls, so whoever calls must keep
 * other writers out from the read to the write, or the later write drops the earlier one's entry.
 */
#include "clinic/attachment_list.h"

#include "clinic/attachment_names.h"
#include "link/json_reader.h"

namespace kestrova {

StoredAttachments get_record_attachments(Db& db, std::string_view record_id) {
  Stmt st(db, "SELECT attachments FROM medical_records WHERE id = ?1");
  st.bind(1, record_id);
  StoredAttachments out;
  if (!st.step()) return out;
  out.found = true;
  out.text = st.opt_text(0);
  return out;
}

int64_t set_record_attachments(Db& db, std::string_view record_id, const std::string& list_text) {
  return db.run("UPDATE medical_records SET attachments = ?1 WHERE id = ?2", {list_text, record_id});
}

std::optional<AttachmentList> parse_attachment_list(std::string_view text) {
  AttachmentList list = parse_json<AttachmentList>(text, nullptr, false);
  if (!list.is_array()) return std::nullopt;  // a parse failure reads as discarded
  return list;
}

std::string attachment_list_text(const AttachmentList& list) { return list.dump(); }

void append_attachment_entry(AttachmentList& list, std::string_view name, int64_t date_added, const std::string& id) {
  AttachmentList entry = AttachmentList::object();
  entry["date_added"] = date_added;
  entry["id"] = id;
  entry["name"] = std::string(name);
  list.push_back(std::move(entry));
}

// Elements that are not objects are skipped but still counted, so the answer indexes the whole
// list: in [7, {"id": "a"}] a search for id "a" gives 1.
std::optional<size_t> find_attachment(const AttachmentList& list, std::string_view member, std::string_view value) {
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = list[i];
    if (!e.is_object()) continue;
    auto it = e.find(std::string(member));
    if (it != e.end() && it->is_string() && it->get_ref<const std::string&>() == value) return i;
  }
  return std::nullopt;
}

// `index` must be below list.size(), as find_attachment gives it: on a non-const array operator[]
// would otherwise pad the list with nulls. It goes stale after the erase.
EntryRemoval remove_attachment_entry(AttachmentList& list, size_t index) {
  // Copied out before the erase, which destroys the element that `e` refers to.
  std::optional<std::string> name;
  if (const auto& e = list[index]; e.is_object())
    if (auto it = e.find("name"); it != e.end() && it->is_string()) name = it->get<std::string>();
  list.erase(index);
  EntryRemoval out{attachment_list_text(list), std::nullopt};
  // Searched after the erase, so a hit is another entry. With two entries naming "a.pdf", removing
  // the first leaves `file` empty and removing the second hands back "a.pdf".
  if (name && is_valid_attachment_name(*name) && !find_attachment(list, "name", *name)) out.file = std::move(name);
  return out;
}

std::error_code remove_attachment_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload reports file system errors without throwing; a path that is already
  // gone is no error.
  std::filesystem::remove(path, ec);
  return ec;
}

}  // namespace kestrova
