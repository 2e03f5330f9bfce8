#include "link/envelope_receiver.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "link/binding.h"
#include "link/envelope.h"

namespace kestrova {

namespace {

constexpr std::string_view kOpen = "{\"nonce\":\"";
constexpr std::string_view kBetween = "\",\"ciphertext\":\"";
constexpr size_t kNonceDigits = 24;
constexpr size_t kPrefix = kOpen.size() + kNonceDigits + kBetween.size();

constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Digit values by byte, -1 for a byte that is no digit: the snapshot's
// hex runs to a hundred megabytes, and a table lookup has no branch to
// mispredict on the mix of digits and letters.
constexpr std::array<int8_t, 256> make_hex_table() {
  std::array<int8_t, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<int8_t>(hex_value(static_cast<char>(c)));
  return t;
}
constexpr auto kHex = make_hex_table();

int digit(char c) { return kHex[static_cast<unsigned char>(c)]; }

// Decodes up to `pairs` digit pairs of `in` into `out` and answers how many
// there were before the first pair holding a byte that is no digit. Runs of
// 64 pairs are decoded without a test per pair; only a run that holds a bad
// byte (the end of the digits) is looked at again.
size_t decode_pairs(const char* in, size_t pairs, char* out) {
  constexpr size_t kRun = 64;
  size_t done = 0;
  while (done < pairs) {
    size_t n = std::min(kRun, pairs - done);
    const char* p = in + 2 * done;
    char* o = out + done;
    int bad = 0;
    for (size_t j = 0; j < n; ++j) {
      int hi = digit(p[2 * j]), lo = digit(p[2 * j + 1]);
      bad |= hi | lo;  // -1 sets every bit
      o[j] = static_cast<char>(hi << 4 | lo);
    }
    if (bad < 0) {
      for (size_t j = 0; j < n; ++j)
        if ((digit(p[2 * j]) | digit(p[2 * j + 1])) < 0) return done + j;
    }
    done += n;
  }
  return pairs;
}

// An announced length past the link's cap on a pull answer is not
// believed: the buffer then grows as the bytes arrive.
constexpr uint64_t kMostExpected = uint64_t{1} << 30;

bool canonical_prefix(std::string_view p) {
  if (p.substr(0, kOpen.size()) != kOpen) return false;
  for (char c : p.substr(kOpen.size(), kNonceDigits))
    if (hex_value(c) < 0) return false;
  return p.substr(kOpen.size() + kNonceDigits, kBetween.size()) == kBetween;
}

// The closing quote and brace, then nothing but JSON whitespace.
bool canonical_end(std::string_view t) {
  if (t.substr(0, 2) != "\"}") return false;
  for (char c : t.substr(2))
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  return true;
}

}  // namespace

bool EnvelopeReceiver::feed(std::string_view piece) {
  switch (mode_) {
    case Head: {
      head_.append(piece);
      if (head_.size() < kPrefix) return true;
      if (!canonical_prefix(head_)) {
        whole_ = std::move(head_);
        head_.clear();
        mode_ = Whole;
        return true;
      }
      std::string rest = head_.substr(kPrefix);
      head_.resize(kPrefix);
      mode_ = Hex;
      return feed_hex(rest);
    }
    case Hex:
      return feed_hex(piece);
    case Tail:
      tail_.append(piece);
      return true;
    case Whole:
      whole_.append(piece);
      return true;
  }
  return true;
}

void EnvelopeReceiver::expect(uint64_t text_length) {
  if (mode_ != Head || !head_.empty() || text_length > kMostExpected || text_length < kPrefix + 2) return;
  bytes_.reserve(static_cast<size_t>((text_length - kPrefix - 2) / 2));  // refused: it grows as it goes
}

// Room for n more bytes after the decoded ones; false when the memory
// cannot be had. Past the reserved size the room doubles.
bool EnvelopeReceiver::make_room(size_t n) {
  constexpr size_t kFirstRoom = size_t{1} << 20;
  size_t need = bytes_.size() + n;
  return need <= bytes_.capacity() || bytes_.reserve(std::max({need, 2 * bytes_.capacity(), kFirstRoom})) ||
         bytes_.reserve(need);
}

bool EnvelopeReceiver::feed_hex(std::string_view piece) {
  size_t i = 0;
  if (nibble_ >= 0 && !piece.empty()) {
    int lo = digit(piece[0]);
    if (lo < 0) {
      mode_ = Tail;
      tail_.assign(piece);
      return true;
    }
    if (!make_room(1)) return false;
    bytes_.data()[bytes_.size()] = static_cast<char>(nibble_ << 4 | lo);
    bytes_.resize(bytes_.size() + 1);
    nibble_ = -1;
    i = 1;
  }
  size_t pairs = (piece.size() - i) / 2;
  if (!make_room(pairs)) return false;
  size_t whole = decode_pairs(piece.data() + i, pairs, bytes_.data() + bytes_.size());
  bytes_.resize(bytes_.size() + whole);
  i += 2 * whole;
  if (i >= piece.size()) return true;
  int hi = digit(piece[i]);
  if (hi >= 0 && i + 1 == piece.size()) {  // the piece ends between two digits
    nibble_ = hi;
    nibble_char_ = piece[i];
    return true;
  }
  if (hi >= 0) {  // a digit, then the first byte that is not one
    nibble_ = hi;
    nibble_char_ = piece[i];
    ++i;
  }
  mode_ = Tail;
  tail_.assign(piece.substr(i));
  return true;
}

std::string EnvelopeReceiver::text_so_far() const {
  if (mode_ == Whole) return whole_;
  if (mode_ == Head) return head_;
  std::string text = head_ + hex_encode(bytes_.view());
  if (nibble_ >= 0) text += nibble_char_;
  return text + tail_;
}

Result<ByteBuffer> EnvelopeReceiver::open(std::string_view token) {
  using Opened = Result<ByteBuffer>;
  if (mode_ == Tail && nibble_ < 0 && canonical_end(tail_)) {
    nonce_ = lower_ascii(head_.substr(kOpen.size(), kNonceDigits));
    std::string nonce = *hex_decode(nonce_);
    auto n = decrypt_sealed_in_place(bytes_.data(), bytes_.size(), nonce, token);
    if (!n) return Opened::fail(ErrorKind::Failure, n.error);
    bytes_.resize(*n);
    return Opened::ok(std::move(bytes_));
  }
  // Any other text: read as the general reader reads it, the hex digits
  // written back as they came (their case does not change what they say).
  std::string text = text_so_far();
  bytes_ = ByteBuffer();
  whole_.clear();
  auto envelope = parse_encrypted_envelope(text);
  if (!envelope) return Opened::fail(ErrorKind::BadInput, envelope.error);
  nonce_ = lower_ascii(envelope->nonce);
  std::string().swap(text);
  auto plain = decrypt_payload(*envelope, token);
  if (!plain) return Opened::fail(ErrorKind::Failure, plain.error);
  ByteBuffer kept;
  if (!kept.reserve(plain->size())) return Opened::fail(ErrorKind::Failure, "Out of memory for the decrypted payload");
  std::copy(plain->begin(), plain->end(), kept.data());
  kept.resize(plain->size());
  return Opened::ok(std::move(kept));
}

}  // namespace kestrova
