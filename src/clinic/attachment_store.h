// Adding a file to a record's attachment list, shared by the attachment
// commands and the hub's upload route. The file is staged whole first
// (attachment_files.h); the caller holds the database lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "clinic/attachment_files.h"
#include "clinic/attachment_list.h"

namespace kestrova {

// The list a new entry joins. Refused "Medical record not found" for an
// unknown record, and "Failed to read attachment list: ..." for a NULL
// column or text that is no JSON array: writing a new entry over such a
// list would lose the others.
AttachmentList list_for_append(Db& db, const std::string& record_id);

// In one transaction: gives the staged file the first name that no entry
// holds (`wanted`, "stem (2).ext", ...), appends its entry and writes the
// list, then runs `also(stored name)` inside the same transaction (the
// audit row, or the upload queued for the hub). On any failure the placed
// file is removed again. Answers the stored name.
std::string attach_staged_file(Db& db, const std::string& record_id, std::string_view wanted, StagedFile& staged,
                               const std::function<void(const std::string&)>& also);

// Among `wanted` and its numbered variants that the list holds, the first
// whose file in `dir` has the same bytes as `file`; none when none has.
// Lets a repeated upload of one file (a retry after a lost answer) find
// the copy it already made.
std::optional<std::string> listed_copy_of(const AttachmentList& list, const std::filesystem::path& dir,
                                          std::string_view wanted, const StagedFile& file);

}  // namespace kestrova
