// An envelope's text read as it comes, in any form, without a second copy
// of its ciphertext: the hex digits of every long string in it (a string
// of kLongRun digits or more and nothing else: the ciphertext's) are
// turned into bytes as they come and kept by a DigitBytes (an unnamed file
// for a spoke's answer, the body's own room for a hub's request); the rest
// of the text, a few dozen bytes in any envelope, is read at the end by
// parse_encrypted_envelope, each long string standing in it as an empty
// string. Which strings stood for long ones is known by their place among
// the text's strings, never by what a string holds, so no text a sender
// writes stands for a long string's bytes. So every form opens (members in
// any order, the array form, whitespace, digits of either case) and every
// text answers what parse_encrypted_envelope and decrypt_payload answer
// for it, positions included, except that an error quoting a long run of
// digits names it by its length, and that a text holding more than
// kMostEnvelopeText besides the digits of its long strings (counted as
// sent, quotes included, whatever the order of its members) is no
// envelope: a flood of junk costs its reader no more than that, a long
// string's first digits and a 16-byte record for each long string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "link/result.h"

namespace kestrova {

inline constexpr size_t kMostEnvelopeText = size_t{64} << 10;
// A string of this many hex digits and nothing else so far is a long one:
// an envelope's nonce is 24, its ciphertext the whole text twice over.
inline constexpr size_t kLongRun = 4096;

// Where the bytes of the long strings go, in the order they come.
class DigitBytes {
 public:
  // Each false when the bytes cannot be kept or read: error() says why.
  virtual bool append(std::string_view bytes) = 0;
  // Exactly `n` bytes from `offset`.
  virtual bool read_at(uint64_t offset, char* out, size_t n) = 0;
  // Drops the bytes from `size` on.
  virtual bool truncate(uint64_t size) = 0;
  virtual uint64_t size() const = 0;
  virtual std::string error() const = 0;

 protected:
  ~DigitBytes() = default;
};

class EnvelopeScan {
 public:
  explicit EnvelopeScan(DigitBytes& bytes) : bytes_(bytes) {}

  // Takes the pieces in order. False when they cannot be kept (see
  // DigitBytes) or the text holds more than kMostEnvelopeText besides its
  // long strings: failure() says why, and the scan is spent.
  bool feed(std::string_view piece);
  const std::string& failure() const { return failure_; }

  // A stretch of the kept bytes.
  struct Stretch {
    uint64_t offset = 0, size = 0;
  };

  // After the last piece: reads the envelope. BadInput when the text is
  // no envelope (or what was kept cannot be read again), in
  // parse_encrypted_envelope's words; Failure, in decrypt_payload's, when
  // its nonce is no 12 bytes of hex or its ciphertext no hex as long as a
  // tag at least. On success the nonce's bytes and where the sealed bytes
  // (the ciphertext, then its tag) lie; the nonce's bytes are also set
  // when only the ciphertext failed.
  Status finish();
  const std::string& nonce() const { return nonce_; }
  Stretch sealed() const { return sealed_; }

 private:
  // A long run of digits that stood alone in a string, now kept bytes
  // (after those of the spans before it); the string stands empty in the
  // text that is read.
  struct Span {
    uint64_t digits = 0;
    uint32_t string = 0;  // its string's place among the text's strings
    uint32_t at = 0;      // where its digits stood in the text that is read
  };

  bool step(char c);
  bool count(uint64_t n);
  bool start_span();
  size_t span_digits(std::string_view piece);
  bool end_span();
  bool undo_span();
  bool keep(std::string_view bytes);
  bool fail(std::string why);
  std::string as_sent(std::string error) const;
  Status value_bytes(const std::string& value, size_t string, const char* invalid, Stretch& out);

  DigitBytes& bytes_;
  std::string failure_;

  // The text read so far, long strings empty, and how much of the text as
  // sent it counts against kMostEnvelopeText: all but the digits of long
  // strings and those of a string that may still become one.
  std::string text_;
  uint64_t counted_ = 0;
  // The string being read: escaped next byte, all digits so far, how many,
  // where it began in text_; and how many strings began.
  bool in_string_ = false, escaped_ = false, all_digits_ = false;
  uint64_t digits_ = 0;
  size_t string_at_ = 0;
  uint32_t strings_ = 0;
  // A run being kept, and its first digit of a pair not yet whole.
  bool spilling_ = false;
  uint64_t span_at_ = 0;
  int nibble_ = -1;
  char nibble_char_ = 0;
  std::vector<Span> spans_;

  std::string nonce_;
  Stretch sealed_;
};

}  // namespace kestrova
