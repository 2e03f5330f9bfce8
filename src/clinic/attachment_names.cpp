/*
 * Decides which texts may be one path component, joins such texts into folder and file paths, and
 * turns the last component of a path into UTF-8 text. The path builders check nothing themselves,
 * so the name test has to come first: an absolute right-hand side of operator/ would replace the
 * data folder. file_name_text mends only the encoding, so its result still needs the test.
 */
#include "clinic/attachment_names.h"

#include <unicode/ustring.h>

#include <vector>

namespace kestrova {

bool is_valid_attachment_name(std::string_view name) {
  // The limit counts bytes, not characters: 128 two-byte letters make 256 and are refused.
  if (name.empty() || name == "." || name.size() > kLongestAttachmentName) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20 test,
    // refusing names with accented letters.
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
    // C1 controls (U+0080..U+009F) in their UTF-8 form.
    if (c == 0xC2 && i + 1 < name.size()) {
      // C2 85 is refused, while C2 A0 (a no-break space) passes.
      unsigned char n = static_cast<unsigned char>(name[i + 1]);
      if (n >= 0x80 && n <= 0x9F) return false;
    }
  }
  return true;
}

std::filesystem::path attachment_dir(const std::filesystem::path& data_dir, std::string_view record_id) {
  return data_dir / "attachments" / std::filesystem::path(std::string(record_id));
}

std::filesystem::path attachment_path(const std::filesystem::path& data_dir, std::string_view record_id,
                                      std::string_view name) {
  return attachment_dir(data_dir, record_id) / std::filesystem::path(std::string(name));
}

std::string file_name_text(const std::filesystem::path& path) {
  std::string raw = path.filename().native();
  if (raw.empty()) return raw;
  // Through UTF-16 with substitution, so every invalid sequence becomes one
  // replacement character, as the desktop would show it.
  UErrorCode err = U_ZERO_ERROR;
  int32_t len16 = 0;
  // A first call without a buffer only measures: ICU sets len16 and reports a buffer overflow,
  // which is the expected outcome here and not a failure.
  u_strFromUTF8WithSub(nullptr, 0, &len16, raw.data(), static_cast<int32_t>(raw.size()), 0xFFFD, nullptr, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string();
  std::vector<UChar> u16(static_cast<size_t>(len16) + 1);
  // Reset before each call, because ICU functions do nothing when handed a failed code.
  err = U_ZERO_ERROR;
  u_strFromUTF8WithSub(u16.data(), len16 + 1, &len16, raw.data(), static_cast<int32_t>(raw.size()), 0xFFFD, nullptr,
                       &err);
  if (U_FAILURE(err)) return std::string();
  int32_t len8 = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &len8, u16.data(), len16, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return std::string();
  // One byte more than the text, for the terminator ICU writes; the resize below cuts it off. The
  // bytes 61 FF become two UTF-16 units and then four bytes, 61 EF BF BD, so the buffer holds
  // five.
  std::string out(static_cast<size_t>(len8) + 1, '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), len8 + 1, &len8, u16.data(), len16, &err);
  if (U_FAILURE(err)) return std::string();
  out.resize(static_cast<size_t>(len8));
  return out;
}

}  // namespace kestrova
