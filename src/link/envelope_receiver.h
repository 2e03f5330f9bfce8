// A long envelope read as its text arrives, with no more than a few
// dozen kilobytes of it ever in memory, whatever its size: an EnvelopeScan
// (envelope_scan.h) turns the hex digits of its long strings into bytes
// kept in an unnamed private file and reads the rest, so every form opens
// and every text answers what parse_encrypted_envelope and decrypt_payload
// answer for it, as the scan says; the hub's compact form costs nothing
// more.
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

#include "link/envelope_scan.h"
#include "link/result.h"
#include "link/spill_file.h"

namespace kestrova {

class OpenedText;

class EnvelopeReceiver {
 public:
  // The long strings' bytes are kept in a file made in `folder`.
  explicit EnvelopeReceiver(std::filesystem::path folder);

  // Takes the pieces in order. False when they cannot be kept (no file, a
  // full disk, or a text that is no envelope and holds more than
  // kMostEnvelopeText outside its long strings): failure() says why, and
  // the receiver is spent.
  bool feed(std::string_view piece) { return scan_.feed(piece); }
  const std::string& failure() const { return scan_.failure(); }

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

  using Stretch = EnvelopeScan::Stretch;

 private:
  // The kept bytes: a file made in the folder when the first comes.
  class KeptBytes final : public DigitBytes {
   public:
    explicit KeptBytes(std::filesystem::path folder) : folder_(std::move(folder)) {}
    bool append(std::string_view bytes) override;
    bool read_at(uint64_t offset, char* out, size_t n) override;
    bool truncate(uint64_t size) override { return file.truncate(size); }
    uint64_t size() const override { return file.is_open() ? file.size() : 0; }
    std::string error() const override { return file.error(); }
    SpillFile file;

   private:
    std::filesystem::path folder_;
  };

  KeptBytes kept_;
  EnvelopeScan scan_;
  std::string nonce_;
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
  OpenedText(SpillFile& file, EnvelopeScan::Stretch sealed, std::string_view nonce, std::string_view token);

  struct Cipher;
  SpillFile* file_;
  uint64_t at_, end_;
  std::unique_ptr<Cipher> cipher_;
  std::string buf_;
  bool done_ = false;
  Status status_ = Status::ok();
};

}  // namespace kestrova
