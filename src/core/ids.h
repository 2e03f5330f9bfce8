// Random identifiers, all drawn from the system's CSPRNG.
#pragma once

#include <string>

namespace kestrova {

// Version 4 UUID in lower-case text form, 36 characters (session tokens).
std::string uuid_v4();
// "KD-" and eight upper-case hexadecimal digits.
std::string generate_id();
// "KR-XXXX-XXXX" with upper-case hexadecimal digits.
std::string generate_lan_token();
// Fills buf with random bytes; aborts when the random source fails.
void random_bytes(unsigned char* buf, size_t n);

}  // namespace kestrova
