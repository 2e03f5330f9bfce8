// A medical record's attachment list: the JSON array in the `attachments`
// column, read as generic JSON so that elements of any shape survive every
// rewrite, and written back whole as compact JSON with each object's members
// in ascending byte order of their names (an entry reads date_added, id,
// name). The SQL takes a locked Db& so the hub's routes can share it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/db.h"

namespace kestrova {

// nlohmann::json keeps object members in a std::map: byte order on output.
using AttachmentList = nlohmann::json;

struct StoredAttachments {
  bool found = false;               // a record with that id exists
  std::optional<std::string> text;  // none when the column is NULL
};

// "SELECT attachments FROM medical_records WHERE id = ?1". Throws DbError when
// the query fails or the column holds something other than text.
StoredAttachments get_record_attachments(Db& db, std::string_view record_id);
// Writes the list text; answers the number of rows changed. Throws DbError.
int64_t set_record_attachments(Db& db, std::string_view record_id, const std::string& list_text);

// The text as a list; none when it is not a JSON array.
std::optional<AttachmentList> parse_attachment_list(std::string_view text);
// Compact JSON text; throws nlohmann::json::exception when it cannot be written.
std::string attachment_list_text(const AttachmentList& list);

// Appends {"date_added", "id", "name"} at the end of the list.
void append_attachment_entry(AttachmentList& list, std::string_view name, int64_t date_added, const std::string& id);
// The first element that is an object whose `member` is a text equal to
// `value` byte for byte.
std::optional<size_t> find_attachment(const AttachmentList& list, std::string_view member, std::string_view value);

// Removing one entry, as the desk's command, the hub's route and the
// re-apply of a desk's own deletion all do: the element at `index` leaves
// the list, whose text is to be written, and the entry's file is to be
// deleted once that write has committed, unless another entry of the
// record still names it (a list from an older release may name one file
// twice) or its name breaks the rule (it is never deleted outside the
// record's folder). The list, read by parse_attachment_list, always
// writes back.
struct EntryRemoval {
  std::string list_text;
  std::optional<std::string> file;  // the name of the file no entry names any more
};
EntryRemoval remove_attachment_entry(AttachmentList& list, size_t index);

// Deletes one stored file; answers the file system's error, which callers
// may ignore.
std::error_code remove_attachment_file(const std::filesystem::path& path);

}  // namespace kestrova
