/*
 * Converts between bytes and strict Base64 text. The encoder reserves the exact final length and
 * leaves the work to base64_append; the decoder looks characters up in a table derived from the
 * same alphabet and gives up at the first violation.
 */
#include "core/base64.h"

#include <array>

#include "core/answer_memory.h"

namespace kestrova {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The inverse of kAlphabet: 'A' gives 0 and '/' gives 63. Other bytes stay -1, '=' included, which
// is how misplaced padding gets refused.
constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::string_view in) {
  std::string out;
  // Four characters for each started group of 3 bytes: 4 bytes need (4 + 2) / 3 * 4 = 8.
  reserve_large_text(out, (in.size() + 2) / 3 * 4);
  base64_append(out, in);
  return out;
}

void base64_append(std::string& out, std::string_view in) {
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // The casts keep a byte of 0x80 or more from being sign-extended over its neighbours' bits.
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  size_t rest = in.size() - i;
  // The last character's spare bits are left zero, as base64_decode demands: "M" (77) gives 19 and
  // 16, so "TQ==".
  if (rest == 1) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
}

std::optional<std::string> base64_decode(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  int pad = 0;
  // A non-empty text has at least 4 characters here, so size() - 2 is in range.
  if (!in.empty() && in.back() == '=') pad = in[in.size() - 2] == '=' ? 2 : 1;
  // Written through a pointer into the final size, in a mapping of its own
  // when large: uploads run to tens of megabytes, and their memory goes
  // back to the system the moment the copy is freed.
  std::string out;
  reserve_large_text(out, in.size() / 4 * 3 - static_cast<size_t>(pad));
  out.resize(in.size() / 4 * 3 - static_cast<size_t>(pad));
  char* o = out.data();
  for (size_t i = 0; i < in.size(); i += 4) {
    // Only the last group may be short; an '=' in an earlier one is looked up and refused.
    int n = i + 4 == in.size() ? 4 - pad : 4;
    int v[4] = {0, 0, 0, 0};
    for (int k = 0; k < n; ++k) {
      v[k] = kTable[static_cast<unsigned char>(in[i + k])];
      if (v[k] < 0) return std::nullopt;
    }
    if (n == 2) {
      // Bits that no output byte takes must be zero, so each byte string has one spelling: "TQ=="
      // passes, while in "TR==" R is 17, 17 & 15 is 1, and it is refused.
      if (v[1] & 15) return std::nullopt;
      *o++ = static_cast<char>((v[0] << 2) | (v[1] >> 4));
    } else if (n == 3) {
      if (v[2] & 3) return std::nullopt;
      *o++ = static_cast<char>((v[0] << 2) | (v[1] >> 4));
      *o++ = static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2));
    } else {
      *o++ = static_cast<char>((v[0] << 2) | (v[1] >> 4));
      *o++ = static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2));
      *o++ = static_cast<char>(((v[2] & 3) << 6) | v[3]);
    }
  }
  return out;
}

}  // namespace kestrova
