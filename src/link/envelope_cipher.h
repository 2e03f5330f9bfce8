// What the envelope's readers share, whole (envelope.cpp) or as it
// arrives (envelope_receiver.cpp): the cipher's sizes and key, its start,
// the hex digits and the UTF-8 check, and the words of their failures, so
// both answer any text alike. Not for use outside src/link.
#pragma once

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrova {

inline constexpr size_t kNonceBytes = 12;
inline constexpr size_t kTagBytes = 16;
inline constexpr const char* kTagMismatch = "Decryption failed (Authentication Tag Mismatch)";
inline constexpr const char* kNotUtf8 = "Decrypted payload is not valid UTF-8";

// The key (SHA-256 of the token) lives only as long as this, and is wiped.
struct EnvelopeKey {
  unsigned char bytes[32];
  explicit EnvelopeKey(std::string_view token) {
    EVP_Digest(token.data(), token.size(), bytes, nullptr, EVP_sha256(), nullptr);
  }
  ~EnvelopeKey() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

// AES-256-GCM with a kNonceBytes nonce, started for sealing or opening.
bool start_envelope_cipher(EVP_CIPHER_CTX* ctx, bool encrypt, const EnvelopeKey& key, const unsigned char* nonce);

// A hex digit's value (either case), -1 for any other byte: by table, as
// the snapshot's hex runs to gigabytes and a lookup has no branch to
// mispredict on the mix of digits and letters.
inline constexpr std::array<int8_t, 256> kHexDigits = [] {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = static_cast<int8_t>(c >= '0' && c <= '9'   ? c - '0'
                               : c >= 'a' && c <= 'f' ? c - 'a' + 10
                               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                      : -1);
  return t;
}();
inline int hex_digit(char c) { return kHexDigits[static_cast<unsigned char>(c)]; }

// Whole characters of UTF-8 only (ICU's check), at any length.
bool valid_utf8(std::string_view s);

}  // namespace kestrova
