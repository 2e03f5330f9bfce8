/*
 * Turns bytes from OpenSSL's random source into UUID text and shorter prefixed codes cut from it;
 * a failing source ends the process, so callers have no error to handle.
 */
#include "core/ids.h"

#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace kestrova {

void random_bytes(unsigned char* buf, size_t n) {
  if (RAND_bytes(buf, static_cast<int>(n)) != 1) {
    // Without a random source no id, token or salt is safe to make.
    std::fputs("system random source failed\n", stderr);
    std::abort();
  }
}

std::string uuid_v4() {
  unsigned char b[16];
  random_bytes(b, sizeof b);
  // Version 4 in the high nibble, variant bits 10 on top of byte 8: 0xff becomes 0x4f here and
  // 0xbf there.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

static std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string generate_id() { return "KD-" + upper(uuid_v4().substr(0, 8)); }

std::string generate_lan_token() {
  std::string u = upper(uuid_v4());
  std::string plain;
  for (char c : u)
    if (c != '-') plain += c;
  // Uses digits 0 to 7, ahead of the fixed version digit at index 12.
  return "KR-" + plain.substr(0, 4) + "-" + plain.substr(4, 4);
}

}  // namespace kestrova
