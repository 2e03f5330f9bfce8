#include "link/envelope_receiver.h"

#include "link/envelope.h"

namespace kestrova {

namespace {

constexpr std::string_view kOpen = "{\"nonce\":\"";
constexpr std::string_view kBetween = "\",\"ciphertext\":\"";
constexpr size_t kNonceDigits = 24;
constexpr size_t kPrefix = kOpen.size() + kNonceDigits + kBetween.size();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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

void EnvelopeReceiver::feed(std::string_view piece) {
  switch (mode_) {
    case Head: {
      head_.append(piece);
      if (head_.size() < kPrefix) return;
      if (!canonical_prefix(head_)) {
        whole_ = std::move(head_);
        head_.clear();
        mode_ = Whole;
        return;
      }
      std::string rest = head_.substr(kPrefix);
      head_.resize(kPrefix);
      mode_ = Hex;
      feed_hex(rest);
      return;
    }
    case Hex:
      feed_hex(piece);
      return;
    case Tail:
      tail_.append(piece);
      return;
    case Whole:
      whole_.append(piece);
      return;
  }
}

void EnvelopeReceiver::feed_hex(std::string_view piece) {
  size_t i = 0;
  if (nibble_ >= 0 && !piece.empty()) {
    int lo = hex_value(piece[0]);
    if (lo < 0) {
      mode_ = Tail;
      tail_.assign(piece);
      return;
    }
    bytes_.push_back(static_cast<char>(nibble_ << 4 | lo));
    nibble_ = -1;
    i = 1;
  }
  size_t pairs_from = bytes_.size();
  bytes_.resize(pairs_from + (piece.size() - i) / 2);
  char* out = bytes_.data() + pairs_from;
  for (; i + 1 < piece.size(); i += 2) {
    int hi = hex_value(piece[i]), lo = hex_value(piece[i + 1]);
    if (hi < 0 || lo < 0) break;
    *out++ = static_cast<char>(hi << 4 | lo);
  }
  bytes_.resize(static_cast<size_t>(out - bytes_.data()));
  if (i >= piece.size()) return;
  int hi = hex_value(piece[i]);
  if (hi >= 0 && i + 1 == piece.size()) {  // the piece ends between two digits
    nibble_ = hi;
    nibble_char_ = piece[i];
    return;
  }
  if (hi >= 0) {  // a digit, then the first byte that is not one
    nibble_ = hi;
    nibble_char_ = piece[i];
    ++i;
  }
  mode_ = Tail;
  tail_.assign(piece.substr(i));
}

std::string EnvelopeReceiver::text_so_far() const {
  if (mode_ == Whole) return whole_;
  if (mode_ == Head) return head_;
  std::string text = head_ + hex_encode(bytes_);
  if (nibble_ >= 0) text += nibble_char_;
  return text + tail_;
}

EnvelopeReceiver::Opened EnvelopeReceiver::open(std::string_view token) {
  Opened out;
  if (mode_ == Tail && nibble_ < 0 && canonical_end(tail_)) {
    std::string nonce = *hex_decode(std::string_view(head_).substr(kOpen.size(), kNonceDigits));
    auto plain = decrypt_sealed(std::move(bytes_), nonce, token);
    if (plain) out.plain = std::move(*plain.value);
    else out.error = plain.error;
    return out;
  }
  // Any other text: read as the general reader reads it, the hex digits
  // written back as they came (their case does not change what they say).
  std::string text = text_so_far();
  bytes_.clear();
  whole_.clear();
  auto envelope = parse_encrypted_envelope(text);
  if (!envelope) {
    out.unreadable = true;
    out.error = envelope.error;
    return out;
  }
  std::string().swap(text);
  auto plain = decrypt_payload(*envelope, token);
  if (plain) out.plain = std::move(*plain.value);
  else out.error = plain.error;
  return out;
}

}  // namespace kestrova
