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

// A string of this many digits and nothing else so far goes to the file:
// an envelope's nonce is 24, its ciphertext the whole answer twice over.
constexpr uint64_t kRun = 4096;
// The text outside the long strings: a few dozen bytes in any envelope.
constexpr size_t kMostText = size_t{16} << 20;
// Digits decoded, and bytes decrypted, this many at a time.
constexpr size_t kDecodeBytes = size_t{64} << 10;
constexpr size_t kPlainPiece = size_t{1} << 20;

// Decodes up to `pairs` digit pairs of `in` into `out` and answers how many
// there were before the first pair holding a byte that is no digit. Runs of
// 64 pairs are decoded without a test per pair; only a run that holds a bad
// byte (the end of the digits) is looked at again.
size_t decode_pairs(const char* in, size_t pairs, char* out) {
  constexpr size_t kStretch = 64;
  size_t done = 0;
  while (done < pairs) {
    size_t n = std::min(kStretch, pairs - done);
    const char* p = in + 2 * done;
    char* o = out + done;
    int bad = 0;
    for (size_t j = 0; j < n; ++j) {
      int hi = hex_digit(p[2 * j]), lo = hex_digit(p[2 * j + 1]);
      bad |= hi | lo;  // -1 sets every bit
      o[j] = static_cast<char>(hi << 4 | lo);
    }
    if (bad < 0) {
      for (size_t j = 0; j < n; ++j)
        if ((hex_digit(p[2 * j]) | hex_digit(p[2 * j + 1])) < 0) return done + j;
    }
    done += n;
  }
  return pairs;
}

// How a long string stands in the text that is read: a control character
// (which the text itself can hold only escaped), its number, the same
// again. Its value cannot be mistaken for a real member's but by design.
std::string mark(size_t span) { return "\\u0001" + std::to_string(span) + "\\u0001"; }

// How an error names a long run of digits.
std::string digits_named(uint64_t n) { return "<" + std::to_string(n) + " digits>"; }

// The span a value marks, if it is a mark.
std::optional<size_t> marked(const std::string& value, size_t spans) {
  if (value.size() < 3 || value.front() != '\x01' || value.back() != '\x01') return std::nullopt;
  size_t n = 0;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9' || n > spans) return std::nullopt;
    n = n * 10 + static_cast<size_t>(value[i] - '0');
  }
  if (n >= spans) return std::nullopt;
  return n;
}

// UTF-8 checked piece by piece: a character cut by a piece's end is checked
// whole with the next piece.
class Utf8Check {
 public:
  bool add(std::string_view s) {
    if (!carry_.empty()) {
      size_t need = std::min(s.size(), sequence_length(carry_[0]) - carry_.size());
      carry_.append(s.substr(0, need));
      s.remove_prefix(need);
      if (carry_.size() < sequence_length(carry_[0])) return true;  // still cut
      if (!valid_utf8(carry_)) return false;
      carry_.clear();
    }
    size_t cut = s.size();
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
    ERR_clear_error();
    return ok;
  }
};

EnvelopeReceiver::EnvelopeReceiver(std::filesystem::path folder) : folder_(std::move(folder)) {}

bool EnvelopeReceiver::fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  return false;
}

bool EnvelopeReceiver::keep(std::string_view bytes) {
  if (!file_.is_open() && !file_.open(folder_)) return fail(file_.error());
  return file_.append(bytes) || fail(file_.error());
}

bool EnvelopeReceiver::feed(std::string_view piece) {
  if (!failure_.empty()) return false;
  while (!piece.empty()) {
    if (spilling_) {
      piece.remove_prefix(span_digits(piece));
      if (!failure_.empty()) return false;
      if (piece.empty()) break;
      // The first byte that is no digit: the string ends here, or it was
      // not a run of digits after all and its digits go back in the text.
      if (piece[0] == '"' ? !end_span() : !undo_span()) return false;
    }
    if (!step(piece[0])) return false;
    piece.remove_prefix(1);
  }
  return true;
}

// One byte of the text outside the long runs, following strings and their
// escapes as JSON has them (for any text: nlohmann judges it afterwards).
bool EnvelopeReceiver::step(char c) {
  if (text_.size() >= kMostText)
    return fail("the answer holds more than 16 MiB besides its ciphertext: it is no envelope");
  text_ += c;
  if (c == '\n') {
    ++line_;
    line_start_ = text_.size();
  }
  if (!in_string_) {
    if (c == '"') {
      in_string_ = true;
      escaped_ = false;
      all_digits_ = true;
      digits_ = 0;
      string_at_ = text_.size();
    }
    return true;
  }
  if (escaped_) {
    escaped_ = false;
  } else if (c == '"') {
    in_string_ = false;
  } else if (all_digits_ && hex_digit(c) >= 0) {
    if (++digits_ == kRun) return start_span();
  } else {
    all_digits_ = false;
    escaped_ = c == '\\';
  }
  return true;
}

// The string so far is kRun digits: they, and the digits that follow, go
// to the file as bytes.
bool EnvelopeReceiver::start_span() {
  span_at_ = file_.is_open() ? file_.size() : 0;
  std::string bytes(kRun / 2, '\0');
  decode_pairs(text_.data() + string_at_, kRun / 2, bytes.data());
  text_.resize(string_at_);
  spilling_ = true;
  nibble_ = -1;
  return keep(bytes);
}

// Decodes the digits at the piece's start into the file; answers how many
// bytes of the piece were digits.
size_t EnvelopeReceiver::span_digits(std::string_view piece) {
  char out[kDecodeBytes];
  size_t i = 0, made = 0;
  if (nibble_ >= 0) {
    int lo = piece.empty() ? -1 : hex_digit(piece[0]);
    if (lo < 0) return 0;
    out[made++] = static_cast<char>(nibble_ << 4 | lo);
    nibble_ = -1;
    i = 1;
  }
  for (;;) {
    size_t pairs = std::min((piece.size() - i) / 2, kDecodeBytes - made);
    size_t got = decode_pairs(piece.data() + i, pairs, out + made);
    made += got;
    i += 2 * got;
    if (made == kDecodeBytes) {
      if (!keep({out, made})) return i;
      made = 0;
    }
    if (got < pairs || piece.size() - i < 2) break;
  }
  if (made > 0 && !keep({out, made})) return i;
  // One digit left before the piece's end or a byte that is no digit.
  if (i < piece.size() && hex_digit(piece[i]) >= 0) {
    nibble_ = hex_digit(piece[i]);
    nibble_char_ = piece[i];
    ++i;
  }
  digits_ += i;
  return i;
}

// The string ends after its digits: its mark goes into the text.
bool EnvelopeReceiver::end_span() {
  Span s;
  s.bytes = {span_at_, file_.size() - span_at_};
  s.digits = digits_;
  s.line = line_;
  s.column = text_.size() - line_start_;
  std::string m = mark(spans_.size());
  s.mark_size = m.size();
  spans_.push_back(s);
  text_ += m;
  spilling_ = false;
  nibble_ = -1;
  return true;
}

// A byte that is no digit inside the run (or the text ends in it): the
// digits go back into the text as they were, in lower case, which changes
// nothing that is read from them.
bool EnvelopeReceiver::undo_span() {
  spilling_ = false;
  uint64_t size = file_.size() - span_at_;
  if (size * 2 + text_.size() > kMostText)
    return fail("the answer holds more than 16 MiB besides its ciphertext: it is no envelope");
  std::string bytes(size, '\0');
  if (file_.read_at(span_at_, bytes.data(), bytes.size()) != static_cast<long>(size) || !file_.truncate(span_at_))
    return fail(file_.error());
  text_ += hex_encode(bytes);
  if (nibble_ >= 0) text_ += nibble_char_;
  nibble_ = -1;
  return true;
}

// A JSON error of the text that was read, as the text that came would
// have it: placed by its line and column there (a long string's mark is
// shorter than its digits), and a long run of digits it quotes (nlohmann
// quotes the token it was reading) named by its length instead, marked or
// not, so an error stays a line.
std::string EnvelopeReceiver::as_sent(std::string error) const {
  size_t at = error.find(" at line ");
  if (at != std::string::npos) {
    size_t p = at + 9;
    uint64_t line = 0, column = 0;
    while (p < error.size() && error[p] >= '0' && error[p] <= '9') line = line * 10 + static_cast<uint64_t>(error[p++] - '0');
    if (error.compare(p, 9, ", column ") == 0) {
      size_t column_at = p += 9;
      while (p < error.size() && error[p] >= '0' && error[p] <= '9')
        column = column * 10 + static_cast<uint64_t>(error[p++] - '0');
      uint64_t more = 0;
      for (const Span& s : spans_)
        if (s.line + 1 == line && s.column < column) more += s.digits - s.mark_size;
      if (more > 0) error.replace(column_at, p - column_at, std::to_string(column + more));
    }
  }
  for (size_t k = 0; k < spans_.size(); ++k) {
    const std::string m = mark(k);
    for (size_t i = error.find(m); i != std::string::npos; i = error.find(m, i))
      error.replace(i, m.size(), digits_named(spans_[k].digits));
  }
  std::string out;
  for (size_t i = 0; i < error.size();) {
    size_t run = 0;
    while (i + run < error.size() && hex_digit(error[i + run]) >= 0) ++run;
    if (run >= kRun) out += digits_named(run);
    else out.append(error, i, std::max<size_t>(run, 1));
    i += std::max<size_t>(run, 1);
  }
  return out;
}

// The bytes a member's value stands for, as decrypt_payload reads them: a
// long run's stretch of the file, or a short one's digits decoded and kept
// too; `invalid` when they are not an even number of digits.
Status EnvelopeReceiver::sealed_bytes(const std::string& value, const char* invalid, Stretch& out) {
  if (auto span = marked(value, spans_.size())) {
    const Span& s = spans_[*span];
    if (s.digits % 2 != 0) return Status::fail(invalid);
    out = s.bytes;
    return Status::ok();
  }
  auto bytes = hex_decode(value);
  if (!bytes) return Status::fail(invalid);
  out = {file_.is_open() ? file_.size() : 0, bytes->size()};
  if (!keep(*bytes)) return Status::fail(ErrorKind::BadInput, failure_);
  return Status::ok();
}

Status EnvelopeReceiver::open(std::string_view token) {
  if (!failure_.empty()) return Status::fail(ErrorKind::BadInput, failure_);
  if (spilling_ && !undo_span()) return Status::fail(ErrorKind::BadInput, failure_);
  auto envelope = parse_encrypted_envelope(text_);
  std::string().swap(text_);
  if (!envelope) return Status::fail(ErrorKind::BadInput, as_sent(envelope.error));

  Stretch nonce;
  if (Status s = sealed_bytes(envelope->nonce, "Invalid hex in nonce", nonce); !s) return s;
  if (nonce.size != kNonceBytes) return Status::fail(kTagMismatch);
  nonce_bytes_.resize(kNonceBytes);
  if (file_.read_at(nonce.offset, nonce_bytes_.data(), kNonceBytes) != static_cast<long>(kNonceBytes))
    return Status::fail(ErrorKind::BadInput, file_.error());
  nonce_ = hex_encode(nonce_bytes_);
  if (Status s = sealed_bytes(envelope->ciphertext, "Invalid hex in ciphertext", sealed_); !s) return s;
  if (sealed_.size < kTagBytes) return Status::fail(kTagMismatch);

  // Decrypted once through, for the tag and the UTF-8, and dropped.
  OpenedText text = plaintext(token);
  Utf8Check utf8;
  bool valid = true;
  for (std::string_view piece = text.next(); !piece.empty(); piece = text.next()) valid = valid && utf8.add(piece);
  if (!text.status()) return text.status();
  if (!valid || !utf8.finish()) return Status::fail(kNotUtf8);
  return Status::ok();
}

OpenedText EnvelopeReceiver::plaintext(std::string_view token) {
  return OpenedText(file_, sealed_, nonce_bytes_, token);
}

OpenedText::OpenedText(SpillFile& file, EnvelopeReceiver::Stretch sealed, std::string_view nonce,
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
  if (n == 0) {
    done_ = true;
    char tag[kTagBytes];
    if (file_->read_at(at_, tag, kTagBytes) != static_cast<long>(kTagBytes))
      status_ = Status::fail(ErrorKind::BadInput, file_->error());
    else if (!cipher_->finish(tag))
      status_ = Status::fail(kTagMismatch);
    return {};
  }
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
