// A long envelope read as its text arrives: the ciphertext's hex is turned
// into bytes piece by piece, so neither the text nor its hex is ever held
// whole, and the bytes are then decrypted in place. The form written by
// serialize_envelope and the hub ({"nonce":"<24 digits>","ciphertext":"..."},
// compact) takes this path; any other text is kept and read by
// parse_encrypted_envelope and decrypt_payload, so every body answers
// exactly as those two would answer it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "link/byte_buffer.h"
#include "link/result.h"

namespace kestrova {

class EnvelopeReceiver {
 public:
  // The whole text's length when the sender announced it (Content-Length),
  // before the first piece: the bytes are then decoded into one buffer of
  // their size. Without it, or past it, the buffer doubles as it fills, its
  // pages moved, not copied. A length that turns out wrong costs only that.
  void expect(uint64_t text_length);

  // Takes the pieces in order. False when the memory for the bytes cannot
  // be had: the receiver is then spent.
  bool feed(std::string_view piece);

  // After the last piece; the receiver is spent. The plaintext, or a
  // failure: BadInput when the text is not an envelope, else it did not
  // decrypt (Failure).
  Result<ByteBuffer> open(std::string_view token);
  // After open(): the envelope's nonce in lower-case hex, "" when the text
  // was no envelope.
  const std::string& nonce() const { return nonce_; }

 private:
  enum Mode { Head, Hex, Tail, Whole };
  bool feed_hex(std::string_view piece);
  bool make_room(size_t n);
  std::string text_so_far() const;

  Mode mode_ = Head;
  std::string head_;    // Head: the text so far; after it, the prefix
  ByteBuffer bytes_;    // Hex: the ciphertext bytes decoded so far
  int nibble_ = -1;     // a first hex digit waiting for its second
  char nibble_char_ = 0;
  std::string tail_;    // Tail: the text from the first byte after the digits
  std::string whole_;   // Whole: the text so far
  std::string nonce_;
};

}  // namespace kestrova
