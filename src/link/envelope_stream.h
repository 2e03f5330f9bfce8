// The envelope of a long body, sealed piece by piece: the same bytes as
// serialize_envelope(encrypt_payload(...)) but without ever holding the
// ciphertext or its hex whole. head(), then update() for each piece of the
// plaintext in order, then finish().
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kestrova {

class EnvelopeSealer {
 public:
  // Draws a fresh nonce; throws std::runtime_error("Encryption failed: ...")
  // when the random source or the cipher fails.
  explicit EnvelopeSealer(std::string_view token);
  ~EnvelopeSealer();
  EnvelopeSealer(const EnvelopeSealer&) = delete;
  EnvelopeSealer& operator=(const EnvelopeSealer&) = delete;

  // {"nonce":"<24 hex digits>","ciphertext":"
  std::string head() const;
  // The 24 lower-case hex digits of the nonce.
  std::string nonce_hex() const;
  // The hex of the next encrypted bytes (as many as `plain` has), in the
  // sealer's own buffer, which the next call reuses: valid until then. A
  // long answer sealed piece by piece thus takes no new memory per piece.
  std::string_view seal_piece(std::string_view plain);
  // The same as a string of its own.
  std::string update(std::string_view plain) { return std::string(seal_piece(plain)); }
  // The hex of the 16-byte tag and the closing "}.
  std::string finish();

  // The length of the whole envelope text for a plaintext of n bytes.
  static size_t envelope_size(size_t n) { return 2 * n + 84; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrova
