// Which texts may name one component of an attachment path (a record's
// folder or a file in it). Shared by the attachment commands and the hub's
// attachment routes, so both refuse the same names.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrova {

// The longest name the file system holds (a longer one could never be
// written, and a spoke would send it again and again).
inline constexpr size_t kLongestAttachmentName = 255;

// False for a text that could leave the record's folder or name something
// other than a plain file there: "/", "\", ":", two dots in a row anywhere,
// NUL or another control character, the empty text and ".", and for one
// longer than the file system holds (over kLongestAttachmentName bytes).
bool is_valid_attachment_name(std::string_view name);

// <data dir>/attachments/<record id>; callers check both names first.
std::filesystem::path attachment_dir(const std::filesystem::path& data_dir, std::string_view record_id);
std::filesystem::path attachment_path(const std::filesystem::path& data_dir, std::string_view record_id,
                                      std::string_view name);

// The final component of a chosen path as UTF-8 text; bytes that are not
// valid UTF-8 become U+FFFD. Empty when the path has no final name.
std::string file_name_text(const std::filesystem::path& path);

}  // namespace kestrova
