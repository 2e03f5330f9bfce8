// The files behind a record's attachment list. A new file is first written
// whole, without a name, in the record's folder and only then given its
// name, which never replaces a stored file: a name the list (or the folder)
// already holds gets a free variant, "xray (2).txt". Shared by the
// attachment commands and the hub's attachment routes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "clinic/attachment_list.h"
#include "core/new_file.h"

namespace kestrova {

// A file written in `dir` without a name; gone on destruction unless it
// has been given one.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&&) = default;
  StagedFile& operator=(StagedFile&&) = delete;

  // Copies the file a user chose, `source`, into `dir` (created with its
  // parents), flushed to disk. The source is opened without waiting, so a
  // FIFO or a device never holds the call, and must be a regular file (a
  // symbolic link to one is fine): else CmdError "The chosen file is not a
  // regular file: ...". `check_size` sees its size first and may refuse it;
  // a file that would leave less than 1 GiB free on `dir`'s disk is refused
  // too, before anything is copied. A source that ends short of that size,
  // grows past it or is written to during the copy is refused with "The
  // chosen file changed while it was being copied; nothing was attached."
  // Otherwise throws CmdError "Failed to create directory: ..." or "Failed
  // to copy file: ..."; a copy that fails half-way, or is cut off by a
  // kill, leaves nothing behind.
  static StagedFile copy_of(const std::filesystem::path& source, const std::filesystem::path& dir,
                            const std::function<void(uint64_t size)>& check_size);
  // The same for bytes already in memory (an upload).
  static StagedFile of_bytes(std::string_view bytes, const std::filesystem::path& dir);

  // Gives the file the first name of `wanted`, "stem (2).ext", "stem (3).ext"
  // ... that no element of `list` carries and no file in the folder has,
  // and answers it. Callers hold the database lock, so two writers of one
  // record never pick the same name. Throws CmdError "Failed to copy file: ...".
  std::string place(std::string_view wanted, const AttachmentList& list);
  // Puts the file in place of `target` in one step (readers see the old
  // bytes or the new ones). Throws CmdError "Failed to replace file: ...".
  void replace(const std::filesystem::path& target);
  // Whether the file at `path` holds the same bytes.
  bool same_bytes_as(const std::filesystem::path& path) const;
  // The record's folder it was written in.
  const std::filesystem::path& dir() const { return dir_; }

 private:
  StagedFile(NewFile file, std::filesystem::path dir) : file_(std::move(file)), dir_(std::move(dir)) {}
  NewFile file_;
  std::filesystem::path dir_;
};

// "xray.txt", 2 -> "xray (2).txt"; "notes", 3 -> "notes (3)". The stem is
// shortened (by whole characters) so the name stays within
// kLongestAttachmentName bytes.
std::string numbered_name(std::string_view name, int n);

// The change a spoke queues for a stored attachment: the same text as the
// payload {filename, Base64 of the file's bytes}, written straight from the
// file into one buffer of its final size. Holding the bytes, their Base64,
// a JSON copy and its text at once took four times a scan's size. Throws
// CmdError "Failed to read copied file: ...".
std::string attachment_payload_text(const std::string& filename, const std::filesystem::path& path);

}  // namespace kestrova
