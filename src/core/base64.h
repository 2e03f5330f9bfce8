// Strict standard Base64 (RFC 4648, with padding, no line breaks): signature
// files and uploaded attachments must decode to exactly one byte string, so
// anything a lenient decoder would skip or guess at is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestrova {

std::string base64_encode(std::string_view bytes);

// Appends the Base64 of `bytes` to `out`. Pieces of one text may be encoded
// one after another when every piece but the last is a multiple of 3 bytes.
void base64_append(std::string& out, std::string_view bytes);

// None for a length that is not a multiple of 4, a character outside the
// alphabet, padding anywhere but at the end, or non-zero bits under padding.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kestrova
