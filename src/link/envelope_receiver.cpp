/*
 * Decrypts kept ciphertext in pieces and judges it by its tag and its UTF-8. The bytes fed in
 * reach the file through the scan; open() has the scan finish, then pulls the whole plaintext
 * through next(), and plaintext() starts a new pass with a cipher of its own. The file and the
 * scan's nonce and stretch are shared by the passes, so the token is needed again for each. Pieces
 * come out before the tag is checked, so they count only once status() is good.
 */
#include "link/envelope_receiver.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>

#include "link/envelope.h"
#include "link/envelope_cipher.h"

namespace kestrova {

namespace {

// Bytes decrypted this many at a time.
constexpr size_t kPlainPiece = size_t{1} << 20;

// UTF-8 checked piece by piece: a character cut by a piece's end is checked
// whole with the next piece.
class Utf8Check {
 public:
  bool add(std::string_view s) {
    if (!carry_.empty()) {
      // With E2 82 carried over, 3 - 2 = 1 byte is taken from this piece.
      size_t need = std::min(s.size(), sequence_length(carry_[0]) - carry_.size());
      carry_.append(s.substr(0, need));
      s.remove_prefix(need);
      if (carry_.size() < sequence_length(carry_[0])) return true;  // still cut
      if (!valid_utf8(carry_)) return false;
      carry_.clear();
    }
    size_t cut = s.size();
    // A cut character shows at most three of its bytes. For a piece ending in F0 9F, the lead is
    // found at back = 2 and 4 > 2, so both bytes are carried.
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      auto c = static_cast<unsigned char>(s[s.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      if (c >= 0xC0 && sequence_length(static_cast<char>(c)) > back) cut = s.size() - back;
      break;
    }
    carry_.assign(s.substr(cut));
    return valid_utf8(s.substr(0, cut));
  }
  bool finish() const { return carry_.empty(); }

 private:
  static size_t sequence_length(char lead) {
    auto c = static_cast<unsigned char>(lead);
    return c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
  }
  std::string carry_;
};

}  // namespace

// AES-256-GCM opening in pieces; the key lives as long as the context.
struct OpenedText::Cipher {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  bool ready = false;
  Cipher(std::string_view nonce, std::string_view token) {
    EnvelopeKey key(token);
    ready = ctx && nonce.size() == kNonceBytes &&
            start_envelope_cipher(ctx, false, key, reinterpret_cast<const unsigned char*>(nonce.data()));
  }
  ~Cipher() {
    if (ctx) EVP_CIPHER_CTX_free(ctx);
  }
  bool update(char* p, size_t n) {
    int written = 0;
    auto* b = reinterpret_cast<unsigned char*>(p);
    return EVP_DecryptUpdate(ctx, b, &written, b, static_cast<int>(n)) == 1;
  }
  // OpenSSL compares the tag in constant time.
  bool finish(char* tag) {
    unsigned char tail[kTagBytes];
    int n = 0;
    bool ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx, tail, &n) == 1;
    // A failed tag must not leave an entry in OpenSSL's error queue for a later call to find.
    ERR_clear_error();
    return ok;
  }
};

EnvelopeReceiver::EnvelopeReceiver(std::filesystem::path folder) : kept_(std::move(folder)), scan_(kept_) {}

bool EnvelopeReceiver::KeptBytes::append(std::string_view bytes) {
  return (file.is_open() || file.open(folder_)) && file.append(bytes);
}

bool EnvelopeReceiver::KeptBytes::read_at(uint64_t offset, char* out, size_t n) {
  return file.read_at(offset, out, n) == static_cast<long>(n);
}

Status EnvelopeReceiver::open(std::string_view token) {
  Status read = scan_.finish();
  // Set before the result is looked at, as finish() can fail on the ciphertext with the nonce
  // already read.
  if (scan_.nonce().size() == kNonceBytes) nonce_ = hex_encode(scan_.nonce());
  if (!read) return read;

  // Decrypted once through, for the tag and the UTF-8, and dropped.
  OpenedText text = plaintext(token);
  Utf8Check utf8;
  bool valid = true;
  // After bad UTF-8 the reading goes on to the end, so a wrong tag is reported ahead of it.
  for (std::string_view piece = text.next(); !piece.empty(); piece = text.next()) valid = valid && utf8.add(piece);
  if (!text.status()) return text.status();
  if (!valid || !utf8.finish()) return Status::fail(kNotUtf8);
  return Status::ok();
}

OpenedText EnvelopeReceiver::plaintext(std::string_view token) {
  return OpenedText(kept_.file, scan_.sealed(), scan_.nonce(), token);
}

// The stretch must hold at least the tag, which finish() checks, or end_ would wrap. 100 bytes at
// offset 12 give at_ = 12 and end_ = 96.
OpenedText::OpenedText(SpillFile& file, EnvelopeScan::Stretch sealed, std::string_view nonce,
                       std::string_view token)
    : file_(&file),
      at_(sealed.offset),
      end_(sealed.offset + sealed.size - kTagBytes),
      cipher_(std::make_unique<Cipher>(nonce, token)) {}

OpenedText::OpenedText(OpenedText&&) noexcept = default;
OpenedText::~OpenedText() {
  if (!buf_.empty()) OPENSSL_cleanse(buf_.data(), buf_.size());
}

std::string_view OpenedText::next() {
  if (done_) return {};
  if (!cipher_->ready) {
    done_ = true;
    status_ = Status::fail(kTagMismatch);
    return {};
  }
  size_t n = static_cast<size_t>(std::min<uint64_t>(kPlainPiece, end_ - at_));
  // Only the tag is left, at at_ == end_; an empty plaintext comes here on the first call.
  if (n == 0) {
    done_ = true;
    char tag[kTagBytes];
    if (file_->read_at(at_, tag, kTagBytes) != static_cast<long>(kTagBytes))
      status_ = Status::fail(ErrorKind::BadInput, file_->error());
    else if (!cipher_->finish(tag))
      status_ = Status::fail(kTagMismatch);
    return {};
  }
  // Kept at full size even for a short last piece, so the destructor's wipe also covers what
  // earlier pieces left behind.
  buf_.resize(kPlainPiece);
  if (file_->read_at(at_, buf_.data(), n) != static_cast<long>(n)) {
    done_ = true;
    status_ = Status::fail(ErrorKind::BadInput, file_->error());
    return {};
  }
  if (!cipher_->update(buf_.data(), n)) {
    done_ = true;
    status_ = Status::fail(kTagMismatch);
    return {};
  }
  at_ += n;
  return {buf_.data(), n};
}

}  // namespace kestrova
