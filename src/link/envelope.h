// The encrypted body of the network link: AES-256-GCM under the SHA-256 of
// the network access token, a fresh 12-byte nonce per message, the 16-byte
// tag after the ciphertext, both in lower-case hex. Spokes and the hub must
// read each other's bytes, so this format does not change.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "link/result.h"

namespace kestrova {

struct EncryptedEnvelope {
  std::string nonce;       // 24 hex digits
  std::string ciphertext;  // encrypted bytes then the tag, in hex
};

Result<EncryptedEnvelope> encrypt_payload(std::string_view plaintext, std::string_view token);

// {"nonce":"...","ciphertext":"..."}, compact.
std::string serialize_envelope(const EncryptedEnvelope& envelope);

// Reads an object with both members (any order, other members skipped, no
// member twice) or an array of exactly the two strings [nonce, ciphertext].
Result<EncryptedEnvelope> parse_encrypted_envelope(std::string_view body);

Result<std::string> decrypt_payload(const EncryptedEnvelope& envelope, std::string_view token);

// The same on the bytes already out of hex: the 12-byte nonce and the
// ciphertext with its tag, decrypted in place (the answer reuses `sealed`'s
// storage). A nonce of another length fails like a wrong tag.
Result<std::string> decrypt_sealed(std::string sealed, std::string_view nonce, std::string_view token);

// The same on a caller's buffer: the `n` bytes at `sealed` become the
// plaintext, whose length is answered (the tag cut off); on failure the
// bytes are wiped.
Result<size_t> decrypt_sealed_in_place(char* sealed, size_t n, std::string_view nonce, std::string_view token);

// Opens a body without a second copy of it. When `body` is exactly in
// serialize_envelope's form (as spokes send it), its ciphertext is decoded
// and decrypted where it lies: on Opened, `body` is the plaintext and the
// pages the hex used are given back to the system; on Refused (the tag does
// not verify, or the plaintext is not UTF-8) `body` is wiped and `error`
// says why, in decrypt_payload's words. Any other form is NotCanonical and
// `body` is untouched: parse_encrypted_envelope and decrypt_payload read it.
enum class InPlaceOpen { Opened, Refused, NotCanonical };
InPlaceOpen open_envelope_in_place(std::string& body, std::string_view token, std::string* error = nullptr);

// Strict hex: an even number of digits 0-9, a-f, A-F; none when anything else.
std::optional<std::string> hex_decode(std::string_view hex);
std::string hex_encode(std::string_view bytes);  // lower case
// Writes the 2 * bytes.size() lower-case digits of `bytes` at `out`.
// `bytes` may be the second half of those 2n bytes (a piece spelled out
// where it was encrypted): each byte is read before its digits reach it.
void hex_encode_to(std::string_view bytes, char* out);

}  // namespace kestrova
