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

// Which of a text's strings (keys and values alike, counted from 0 in the
// order they stand) the nonce and the ciphertext were: how a reader that
// gave the JSON reader a text with short strings standing for long ones
// (envelope_scan.h) tells which values were its own.
struct EnvelopeStrings {
  size_t nonce = 0, ciphertext = 0;
};

// Reads an object with both members (any order, other members skipped, no
// member twice) or an array of exactly the two strings [nonce, ciphertext],
// and nothing after it but white space (link/json_reader.h).
Result<EncryptedEnvelope> parse_encrypted_envelope(std::string_view body, EnvelopeStrings* strings = nullptr);

Result<std::string> decrypt_payload(const EncryptedEnvelope& envelope, std::string_view token);

// The same on the bytes already out of hex: the 12-byte nonce and the
// ciphertext with its tag, decrypted in place (the answer reuses `sealed`'s
// storage). A nonce of another length fails like a wrong tag.
Result<std::string> decrypt_sealed(std::string sealed, std::string_view nonce, std::string_view token);

// The same on a caller's buffer: the `n` bytes at `sealed` become the
// plaintext, whose length is answered (the tag cut off); on failure the
// bytes are wiped.
Result<size_t> decrypt_sealed_in_place(char* sealed, size_t n, std::string_view nonce, std::string_view token);

// Opens a body without a second copy of it, in any form the two above
// read. When `body` is exactly in serialize_envelope's form (as spokes send
// it), its ciphertext is decoded and decrypted where it lies; any other
// form is read by an EnvelopeScan (envelope_scan.h) whose long digit
// strings are decoded into the body's own room, and decrypted there. On
// Opened, `body` is the plaintext, the pages the rest of it used are given
// back to the system, and `nonce_hex` (when given) the nonce in lower-case
// hex. Otherwise `body` is emptied (a plaintext that failed its check
// wiped) and `error` says why: Unreadable when the text is no envelope, in
// parse_encrypted_envelope's words (the scan's for a text holding more
// than kMostEnvelopeText besides its long strings of digits), Refused
// when it does not open (a nonce or ciphertext that is no hex, a wrong
// tag, a plaintext that is not UTF-8), in decrypt_payload's.
enum class InPlaceOpen { Opened, Refused, Unreadable };
InPlaceOpen open_envelope_in_place(std::string& body, std::string_view token, std::string* error = nullptr,
                                   std::string* nonce_hex = nullptr);

// Strict hex: an even number of digits 0-9, a-f, A-F; none when anything else.
std::optional<std::string> hex_decode(std::string_view hex);
std::string hex_encode(std::string_view bytes);  // lower case
// Writes the 2 * bytes.size() lower-case digits of `bytes` at `out`.
// `bytes` may be the second half of those 2n bytes (a piece spelled out
// where it was encrypted): each byte is read before its digits reach it.
void hex_encode_to(std::string_view bytes, char* out);

}  // namespace kestrova
