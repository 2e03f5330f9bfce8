#include "link/envelope_scan.h"

#include <algorithm>

#include "link/envelope.h"
#include "link/envelope_cipher.h"

namespace kestrova {

namespace {

constexpr uint64_t kRun = kLongRun;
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
  text_ += c;
  if (!in_string_) {
    if (c == '"') {
      in_string_ = true;
      escaped_ = false;
      all_digits_ = true;
      digits_ = 0;
      string_at_ = text_.size();
      ++strings_;
    }
    return count(1);
  }
  if (escaped_) {
    escaped_ = false;
  } else if (all_digits_ && hex_digit(c) >= 0) {
    // Counted only once the string can no longer be a long run.
    return ++digits_ < kRun || start_span();
  } else {
    if (all_digits_) {
      all_digits_ = false;
      if (!count(digits_)) return false;
    }
    if (c == '"') in_string_ = false;
    else escaped_ = c == '\\';
  }
  return count(1);
}

// `n` more bytes of the text as sent, outside the long runs.
bool EnvelopeScan::count(uint64_t n) {
  counted_ += n;
  return counted_ <= kMostEnvelopeText || fail(kTooMuchText);
}

// The string so far is kRun digits: they, and the digits that follow, are
// kept as bytes.
bool EnvelopeScan::start_span() {
  span_at_ = bytes_.size();
  std::string bytes(kRun / 2, '\0');
  decode_pairs(text_.data() + string_at_, kRun / 2, bytes.data());
  text_.resize(string_at_);
  spilling_ = true;
  all_digits_ = false;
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

// The string ends after its digits: it stands empty in the text.
bool EnvelopeScan::end_span() {
  spans_.push_back({digits_, strings_ - 1, static_cast<uint32_t>(text_.size())});
  spilling_ = false;
  nibble_ = -1;
  return true;
}

// A byte that is no digit inside the run (or the text ends in it): the
// digits go back into the text as they were, in lower case, which changes
// nothing that is read from them.
bool EnvelopeScan::undo_span() {
  spilling_ = false;
  if (!count(digits_)) return false;
  std::string bytes(bytes_.size() - span_at_, '\0');
  if (!bytes_.read_at(span_at_, bytes.data(), bytes.size()) || !bytes_.truncate(span_at_))
    return fail(bytes_.error());
  text_ += hex_encode(bytes);
  if (nibble_ >= 0) text_ += nibble_char_;
  nibble_ = -1;
  return true;
}

// A JSON error of the text that was read, as the text that came would
// have it: placed by its line and column there (a long string stands
// empty), and a long run of digits it quotes (nlohmann quotes what it read
// since the last string or number began) named by its length instead, so
// an error stays a line.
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
      // Where the error stands in the text read: just past the byte it
      // stopped at.
      size_t line_start = 0;
      for (uint64_t l = 1; l < line && line_start != std::string::npos; ++l) {
        line_start = text_.find('\n', line_start);
        if (line_start != std::string::npos) ++line_start;
      }
      if (line_start == std::string::npos) line_start = text_.size();
      uint64_t end = line_start + column, more = 0;
      const Span* last = nullptr;
      for (const Span& s : spans_) {
        if (s.at >= end) break;
        if (s.at >= line_start) more += s.digits;
        last = &s;
      }
      if (more > 0) error.replace(column_at, p - column_at, std::to_string(column + more));
      // The last long string before the error is what nlohmann quotes
      // from when no string or number began after it.
      if (last && text_.find_first_of("\"-0123456789", last->at + 1) >= end) {
        const std::string quoted = "last read: '\"\"";
        if (size_t q = error.find(quoted); q != std::string::npos)
          error.replace(q, quoted.size(), "last read: '\"" + digits_named(last->digits) + "\"");
      }
    }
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
// long run's kept stretch when the value was the `string`th string of the
// text, which stood for that run, or the value's digits decoded and kept
// too; `invalid` when they are not an even number of digits.
Status EnvelopeScan::value_bytes(const std::string& value, size_t string, const char* invalid, Stretch& out) {
  auto span = std::lower_bound(spans_.begin(), spans_.end(), string,
                               [](const Span& s, size_t n) { return s.string < n; });
  if (span != spans_.end() && span->string == string) {
    if (span->digits % 2 != 0) return Status::fail(invalid);
    out = {0, span->digits / 2};
    for (auto s = spans_.begin(); s != span; ++s) out.offset += s->digits / 2;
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
  // A string of digits the text ends in counts whole.
  if (in_string_ && all_digits_ && !count(digits_)) return Status::fail(ErrorKind::BadInput, failure_);
  EnvelopeStrings strings;
  auto envelope = parse_encrypted_envelope(text_, &strings);
  if (!envelope) envelope.error = as_sent(std::move(envelope.error));
  std::string().swap(text_);
  if (!envelope) return Status::fail(ErrorKind::BadInput, envelope.error);

  Stretch nonce;
  if (Status s = value_bytes(envelope->nonce, strings.nonce, "Invalid hex in nonce", nonce); !s) return s;
  if (nonce.size != kNonceBytes) return Status::fail(kTagMismatch);
  nonce_.resize(kNonceBytes);
  if (!bytes_.read_at(nonce.offset, nonce_.data(), kNonceBytes)) {
    nonce_.clear();
    return Status::fail(ErrorKind::BadInput, bytes_.error());
  }
  if (Status s = value_bytes(envelope->ciphertext, strings.ciphertext, "Invalid hex in ciphertext", sealed_); !s)
    return s;
  if (sealed_.size < kTagBytes) return Status::fail(kTagMismatch);
  return Status::ok();
}

}  // namespace kestrova
