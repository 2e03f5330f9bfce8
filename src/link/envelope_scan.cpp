#include "link/envelope_scan.h"

#include <algorithm>
#include <optional>

#include "link/envelope.h"
#include "link/envelope_cipher.h"

namespace kestrova {

namespace {

// A string of this many digits and nothing else so far is kept as bytes:
// an envelope's nonce is 24, its ciphertext the whole text twice over.
constexpr uint64_t kRun = 4096;
// Digits decoded this many at a time.
constexpr size_t kDecodeBytes = size_t{64} << 10;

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

// How an error names a long run of digits.
std::string digits_named(uint64_t n) { return "<" + std::to_string(n) + " digits>"; }

const char* const kTooMuchText = "the text holds more than 64 KiB besides its ciphertext: it is no envelope";

}  // namespace

std::string long_string_mark(size_t number) { return "\\u0001" + std::to_string(number) + "\\u0001"; }

std::optional<size_t> long_string_marked(const std::string& value, size_t count) {
  if (value.size() < 3 || value.front() != '\x01' || value.back() != '\x01') return std::nullopt;
  size_t n = 0;
  for (size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] < '0' || value[i] > '9' || n > count) return std::nullopt;
    n = n * 10 + static_cast<size_t>(value[i] - '0');
  }
  if (n >= count) return std::nullopt;
  return n;
}

bool EnvelopeScan::fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  return false;
}

bool EnvelopeScan::keep(std::string_view bytes) { return bytes_.append(bytes) || fail(bytes_.error()); }

bool EnvelopeScan::feed(std::string_view piece) {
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
bool EnvelopeScan::step(char c) {
  if (text_.size() >= kMostEnvelopeText) return fail(kTooMuchText);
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

// The string so far is kRun digits: they, and the digits that follow, are
// kept as bytes.
bool EnvelopeScan::start_span() {
  span_at_ = bytes_.size();
  std::string bytes(kRun / 2, '\0');
  decode_pairs(text_.data() + string_at_, kRun / 2, bytes.data());
  text_.resize(string_at_);
  spilling_ = true;
  nibble_ = -1;
  return keep(bytes);
}

// Decodes the digits at the piece's start into the kept bytes; answers how
// many bytes of the piece were digits.
size_t EnvelopeScan::span_digits(std::string_view piece) {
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
bool EnvelopeScan::end_span() {
  Span s;
  s.bytes = {span_at_, bytes_.size() - span_at_};
  s.digits = digits_;
  s.line = line_;
  s.column = text_.size() - line_start_;
  std::string m = long_string_mark(spans_.size());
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
bool EnvelopeScan::undo_span() {
  spilling_ = false;
  uint64_t size = bytes_.size() - span_at_;
  if (size * 2 + text_.size() > kMostEnvelopeText) return fail(kTooMuchText);
  std::string bytes(size, '\0');
  if (!bytes_.read_at(span_at_, bytes.data(), bytes.size()) || !bytes_.truncate(span_at_))
    return fail(bytes_.error());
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
std::string EnvelopeScan::as_sent(std::string error) const {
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
    const std::string m = long_string_mark(k);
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
// long run's kept stretch, or a short one's digits decoded and kept too;
// `invalid` when they are not an even number of digits.
Status EnvelopeScan::value_bytes(const std::string& value, const char* invalid, Stretch& out) {
  if (auto span = long_string_marked(value, spans_.size())) {
    const Span& s = spans_[*span];
    if (s.digits % 2 != 0) return Status::fail(invalid);
    out = s.bytes;
    return Status::ok();
  }
  auto bytes = hex_decode(value);
  if (!bytes) return Status::fail(invalid);
  out = {bytes_.size(), bytes->size()};
  if (!keep(*bytes)) return Status::fail(ErrorKind::BadInput, failure_);
  return Status::ok();
}

Status EnvelopeScan::finish() {
  if (!failure_.empty()) return Status::fail(ErrorKind::BadInput, failure_);
  if (spilling_ && !undo_span()) return Status::fail(ErrorKind::BadInput, failure_);
  auto envelope = parse_encrypted_envelope(text_);
  std::string().swap(text_);
  if (!envelope) return Status::fail(ErrorKind::BadInput, as_sent(envelope.error));

  Stretch nonce;
  if (Status s = value_bytes(envelope->nonce, "Invalid hex in nonce", nonce); !s) return s;
  if (nonce.size != kNonceBytes) return Status::fail(kTagMismatch);
  nonce_.resize(kNonceBytes);
  if (!bytes_.read_at(nonce.offset, nonce_.data(), kNonceBytes)) {
    nonce_.clear();
    return Status::fail(ErrorKind::BadInput, bytes_.error());
  }
  if (Status s = value_bytes(envelope->ciphertext, "Invalid hex in ciphertext", sealed_); !s) return s;
  if (sealed_.size < kTagBytes) return Status::fail(kTagMismatch);
  return Status::ok();
}

}  // namespace kestrova
