// UTF-8 checks for what arrives from the network in the clear (path
// parameters, query strings) and for what the snapshot writes.
#pragma once

#include <string>
#include <string_view>

namespace kestrova {

bool is_valid_utf8(std::string_view s);
// Each maximal ill-formed subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace kestrova
