// A long envelope read as its text arrives, with no more than a few
// megabytes of it ever in memory, whatever its size: the hex digits of
// every long string in it (the ciphertext's) are turned into bytes as they
// come and kept in an unnamed private file; the rest of the text, a few
// dozen bytes in any envelope, is read at the end by
// parse_encrypted_envelope, a long string standing in it as a short mark.
// So every form of the envelope opens (members in any order, the array
// form, whitespace, digits of either case) and every text answers what
// parse_encrypted_envelope and decrypt_payload answer for it, positions
// included, except that an error quoting a long run of digits names it by
// its length; the hub's compact form costs nothing more.
//
// The plaintext is never written down: open() decrypts the kept bytes once
// to check the tag and the UTF-8 and drops what it decrypted, and
// plaintext() decrypts them again, piece by piece, for a reader.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "link/result.h"
#include "link/spill_file.h"

namespace kestrova {

class OpenedText;

class EnvelopeReceiver {
 public:
  // The long strings' bytes are kept in a file made in `folder`.
  explicit EnvelopeReceiver(std::filesystem::path folder);

  // Takes the pieces in order. False when they cannot be kept (no file, a
  // full disk, or a text that is no envelope and holds megabytes outside
  // its long strings): failure() says why, and the receiver is spent.
  bool feed(std::string_view piece);
  const std::string& failure() const { return failure_; }

  // After the last piece: reads the envelope and checks its tag and that
  // its plaintext is UTF-8. On failure: BadInput when the text is not an
  // envelope (or what was kept cannot be read again), in
  // parse_encrypted_envelope's words; else Failure in decrypt_payload's.
  Status open(std::string_view token);
  // After open(): the envelope's nonce in lower-case hex, "" when the text
  // was no envelope.
  const std::string& nonce() const { return nonce_; }
  // After a successful open(): the plaintext from its start, decrypted again
  // as it is read. The receiver must outlive it.
  OpenedText plaintext(std::string_view token);

  // What the sealed bytes are: a stretch of the file.
  struct Stretch {
    uint64_t offset = 0, size = 0;
  };

 private:
  // A long run of digits that stood alone in a string, now bytes in the
  // file; the string holds its mark instead.
  struct Span {
    Stretch bytes;
    uint64_t digits = 0;
    uint64_t line = 0, column = 0;  // of its mark in the text that is read
    size_t mark_size = 0;
  };

  bool step(char c);
  bool start_span();
  size_t span_digits(std::string_view piece);
  bool end_span();
  bool undo_span();
  bool keep(std::string_view bytes);
  bool fail(std::string why);
  std::string as_sent(std::string error) const;
  Status sealed_bytes(const std::string& value, const char* invalid, Stretch& out);

  std::filesystem::path folder_;
  SpillFile file_;
  std::string failure_;

  // The text read so far, long strings marked, and where its line began.
  std::string text_;
  uint64_t line_ = 0, line_start_ = 0;
  // The string being read: escaped next byte, all digits so far, how many,
  // where it began in text_.
  bool in_string_ = false, escaped_ = false, all_digits_ = false;
  uint64_t digits_ = 0;
  size_t string_at_ = 0;
  // A run going to the file, and its first digit of a pair not yet whole.
  bool spilling_ = false;
  uint64_t span_at_ = 0;
  int nibble_ = -1;
  char nibble_char_ = 0;
  std::vector<Span> spans_;

  std::string nonce_;
  std::string nonce_bytes_;
  Stretch sealed_;
};

// The plaintext of an opened envelope, piece by piece: AES-256-GCM over the
// kept bytes again, a megabyte at a time, the tag checked once the last
// piece is out.
class OpenedText {
 public:
  // The next piece (valid until the next call); empty at the end or when
  // reading failed.
  std::string_view next();
  // Once next() has answered empty: whether all of it was read and the tag
  // verified, or why not (kinds as EnvelopeReceiver::open).
  const Status& status() const { return status_; }

  OpenedText(OpenedText&&) noexcept;
  ~OpenedText();

 private:
  friend class EnvelopeReceiver;
  OpenedText(SpillFile& file, EnvelopeReceiver::Stretch sealed, std::string_view nonce, std::string_view token);

  struct Cipher;
  SpillFile* file_;
  uint64_t at_, end_;
  std::unique_ptr<Cipher> cipher_;
  std::string buf_;
  bool done_ = false;
  Status status_ = Status::ok();
};

}  // namespace kestrova
