// UTF-8 checks for what arrives from outside: path parameters and query
// strings in the clear, the rows the snapshot writes, the rows of a
// database file brought in by an import or a restore.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

bool is_valid_utf8(std::string_view s);
// Each maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace kestrova
