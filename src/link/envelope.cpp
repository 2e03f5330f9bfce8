#include "link/envelope.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unicode/ustring.h>

#include <array>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>

#include "link/envelope_cipher.h"
#include "link/envelope_scan.h"
#include "link/json_reader.h"

namespace kestrova {

namespace {

// EVP takes int lengths; larger buffers go through in pieces.
constexpr size_t kPiece = size_t{1} << 30;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string openssl_error() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "cipher error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Runs `in` through the cipher into out (GCM output is as long as its input).
bool update(EVP_CIPHER_CTX* ctx, bool encrypt, const unsigned char* in, size_t n, unsigned char* out) {
  auto step = encrypt ? EVP_EncryptUpdate : EVP_DecryptUpdate;
  while (n > 0) {
    int piece = static_cast<int>(n < kPiece ? n : kPiece);
    int written = 0;
    if (step(ctx, out, &written, in, piece) != 1) return false;
    in += piece;
    out += written;
    n -= static_cast<size_t>(piece);
  }
  return true;
}

// SAX reader: the JSON library alone would let a repeated member through.
class EnvelopeReader {
 public:
  using json = nlohmann::json;

  std::optional<std::string> nonce, ciphertext;
  EnvelopeStrings strings;
  std::string error;

  bool null() { return scalar(nullptr); }
  bool boolean(bool) { return scalar(nullptr); }
  bool number_integer(json::number_integer_t) { return scalar(nullptr); }
  bool number_unsigned(json::number_unsigned_t) { return scalar(nullptr); }
  bool number_float(json::number_float_t, const std::string&) { return scalar(nullptr); }
  bool string(std::string& s) { return scalar(&s); }
  bool binary(json::binary_t&) { return scalar(nullptr); }

  bool start_object(std::size_t) { return open(Object); }
  bool start_array(std::size_t) { return open(Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(std::string& k) {
    ++strings_;
    if (depth_ != 1) return true;
    key_ = k;
    std::optional<std::string>* slot = member(k);
    if (slot && slot->has_value()) return fail("duplicate field `" + k + "`");
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  enum Shape { None, Object, Array };
  Shape shape_ = None;
  int depth_ = 0;
  int items_ = 0;
  std::string key_;
  size_t strings_ = 0;  // the strings read so far

  bool fail(std::string e) {
    error = std::move(e);
    return false;
  }

  std::optional<std::string>* member(const std::string& k) {
    if (k == "nonce") return &nonce;
    if (k == "ciphertext") return &ciphertext;
    return nullptr;
  }

  // The slot that the next value at depth 1 fills, if any.
  std::optional<std::string>* target(std::string& what) {
    if (shape_ == Object) {
      what = "field `" + key_ + "`";
      return member(key_);
    }
    what = "array element";
    if (++items_ > 2) return nullptr;
    return items_ == 1 ? &nonce : &ciphertext;
  }

  bool scalar(std::string* s) {
    if (s) ++strings_;
    if (depth_ == 0) return fail("invalid type: expected an envelope object");
    if (depth_ > 1) return true;
    std::string what;
    std::optional<std::string>* slot = target(what);
    if (shape_ == Array && !slot) return fail("invalid length: expected an array of two strings");
    if (!slot) return true;  // another member: skipped
    if (!s) return fail("invalid type for " + what + ": expected a string");
    *slot = std::move(*s);
    (slot == &nonce ? strings.nonce : strings.ciphertext) = strings_ - 1;
    return true;
  }

  bool open(Shape shape) {
    if (depth_ == 0) {
      shape_ = shape;
    } else if (depth_ == 1) {
      std::string what;
      std::optional<std::string>* slot = target(what);
      if (slot || shape_ == Array) return fail("invalid type for " + what + ": expected a string");
    }
    ++depth_;
    return true;
  }

  bool close() {
    if (--depth_ > 0) return true;
    if (shape_ == Array && items_ != 2) return fail("invalid length: expected an array of two strings");
    if (!nonce) return fail("missing field `nonce`");
    if (!ciphertext) return fail("missing field `ciphertext`");
    return true;
  }
};

}  // namespace

bool start_envelope_cipher(EVP_CIPHER_CTX* ctx, bool encrypt, const EnvelopeKey& key, const unsigned char* nonce) {
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  return init(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
         init(ctx, nullptr, nullptr, key.bytes, nonce) == 1;
}

bool valid_utf8(std::string_view s) {
  while (!s.empty()) {
    size_t n = s.size();
    if (n > INT32_MAX) {
      n = INT32_MAX;
      while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // whole characters only
    }
    UErrorCode err = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8(nullptr, 0, &units, s.data(), static_cast<int32_t>(n), &err);
    if (U_FAILURE(err) && err != U_BUFFER_OVERFLOW_ERROR) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hex_digit(hex[2 * i]), lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

void hex_encode_to(std::string_view bytes, char* out) {
  // Both digits of a byte at once, by table: the snapshot's hex runs to
  // gigabytes.
  static constexpr auto pairs = [] {
    std::array<char, 512> t{};
    for (int b = 0; b < 256; ++b) {
      t[2 * b] = "0123456789abcdef"[b >> 4];
      t[2 * b + 1] = "0123456789abcdef"[b & 15];
    }
    return t;
  }();
  const char* in = bytes.data();
  for (size_t i = 0, n = bytes.size(); i < n; ++i) {
    auto b = static_cast<unsigned char>(in[i]);
    std::memcpy(out + 2 * i, &pairs[2 * b], 2);
  }
}

std::string hex_encode(std::string_view bytes) {
  std::string out(2 * bytes.size(), '\0');
  hex_encode_to(bytes, out.data());
  return out;
}

Result<EncryptedEnvelope> encrypt_payload(std::string_view plaintext, std::string_view token) {
  using R = Result<EncryptedEnvelope>;
  EnvelopeKey key(token);
  unsigned char nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) return R::fail("Encryption failed: random source failed");

  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string sealed(plaintext.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  int tail = 0;
  if (!ctx || !start_envelope_cipher(ctx.get(), true, key, nonce) ||
      !update(ctx.get(), true, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), out) ||
      EVP_EncryptFinal_ex(ctx.get(), out + plaintext.size(), &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + plaintext.size()) != 1)
    return R::fail("Encryption failed: " + openssl_error());

  EncryptedEnvelope env;
  env.nonce = hex_encode(std::string_view(reinterpret_cast<char*>(nonce), sizeof nonce));
  env.ciphertext = hex_encode(sealed);
  return {std::move(env), {}};
}

std::string serialize_envelope(const EncryptedEnvelope& envelope) {
  // Hex digits need no escaping.
  return "{\"nonce\":\"" + envelope.nonce + "\",\"ciphertext\":\"" + envelope.ciphertext + "\"}";
}

Result<EncryptedEnvelope> parse_encrypted_envelope(std::string_view body, EnvelopeStrings* strings) {
  EnvelopeReader reader;
  if (!read_json(body, &reader))
    return Result<EncryptedEnvelope>::fail(reader.error.empty() ? "invalid JSON" : reader.error);
  if (strings) *strings = reader.strings;
  return {EncryptedEnvelope{std::move(*reader.nonce), std::move(*reader.ciphertext)}, {}};
}

Result<std::string> decrypt_payload(const EncryptedEnvelope& envelope, std::string_view token) {
  using R = Result<std::string>;
  std::optional<std::string> nonce = hex_decode(envelope.nonce);
  if (!nonce) return R::fail("Invalid hex in nonce");
  if (nonce->size() != kNonceBytes) return R::fail(kTagMismatch);
  std::optional<std::string> sealed = hex_decode(envelope.ciphertext);
  if (!sealed) return R::fail("Invalid hex in ciphertext");
  return decrypt_sealed(std::move(*sealed), *nonce, token);
}

Result<std::string> decrypt_sealed(std::string sealed, std::string_view nonce, std::string_view token) {
  // GCM decrypts in place: the plaintext takes the ciphertext's bytes and
  // the tag is cut off, so a large answer is never held twice.
  auto n = decrypt_sealed_in_place(sealed.data(), sealed.size(), nonce, token);
  if (!n) return Result<std::string>::fail(std::move(n.error));
  sealed.resize(*n);
  return {std::move(sealed), {}};
}

Result<size_t> decrypt_sealed_in_place(char* sealed, size_t size, std::string_view nonce, std::string_view token) {
  using R = Result<size_t>;
  if (nonce.size() != kNonceBytes) return R::fail(kTagMismatch);
  if (size < kTagBytes) return R::fail(kTagMismatch);
  EnvelopeKey key(token);
  size_t n = size - kTagBytes;
  auto* buf = reinterpret_cast<unsigned char*>(sealed);
  unsigned char tag[kTagBytes];
  std::memcpy(tag, buf + n, kTagBytes);
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int tail = 0;
  // OpenSSL compares the tag in constant time.
  bool opened = ctx &&
                start_envelope_cipher(ctx.get(), false, key, reinterpret_cast<const unsigned char*>(nonce.data())) &&
                update(ctx.get(), false, buf, n, buf) &&
                EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
                EVP_DecryptFinal_ex(ctx.get(), buf + n, &tail) == 1;
  if (!opened) {
    ERR_clear_error();
    OPENSSL_cleanse(sealed, size);
    return R::fail(kTagMismatch);
  }
  if (!valid_utf8(std::string_view(sealed, n))) {
    OPENSSL_cleanse(sealed, size);
    return R::fail(kNotUtf8);
  }
  return R::ok(n);
}

namespace {

constexpr std::string_view kNoncePrefix = "{\"nonce\":\"";
constexpr std::string_view kCipherPrefix = "\",\"ciphertext\":\"";
constexpr std::string_view kEnd = "\"}";

bool all_hex(std::string_view s) {
  int bad = 0;
  for (char c : s) bad |= hex_digit(c);  // -1 sets every bit
  return bad >= 0;
}

// The bytes past the string's end are never read again; their whole pages
// go back to the system (they read as zeros if ever touched), so a large
// body shrunk in place stops counting against the process at once, which
// a copy into a smaller string would not do without holding both.
void give_back_tail(std::string& s) {
  auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  auto begin = reinterpret_cast<uintptr_t>(s.data()) + s.size() + 1;  // the terminator stays
  auto end = reinterpret_cast<uintptr_t>(s.data()) + s.capacity();
  begin = (begin + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

// The body's own room, from its start, keeps the bytes of its long digit
// strings as a scan of it makes them: each byte is put there after the
// two digits it came from were read, so never over text still to be read.
class BodyFront final : public DigitBytes {
 public:
  explicit BodyFront(std::string& body) : body_(body) {}
  bool append(std::string_view bytes) override {
    if (bytes.size() > body_.size() - used_) return false;
    std::memmove(body_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return true;
  }
  bool read_at(uint64_t offset, char* out, size_t n) override {
    if (offset > used_ || n > used_ - offset) return false;
    std::memcpy(out, body_.data() + offset, n);
    return true;
  }
  bool truncate(uint64_t size) override {
    if (size > used_) return false;
    used_ = static_cast<size_t>(size);
    return true;
  }
  uint64_t size() const override { return used_; }
  std::string error() const override { return "the body's bytes overran its text"; }

 private:
  std::string& body_;
  size_t used_ = 0;
};

// Ends an envelope that did not open: the body emptied.
InPlaceOpen refuse(std::string& body, InPlaceOpen outcome, std::string why, std::string* error) {
  body.clear();
  if (error) *error = std::move(why);
  return outcome;
}

// The sealed bytes (ciphertext, then tag) at `offset` in the body's room,
// decrypted there; the plaintext becomes the body.
InPlaceOpen open_sealed(std::string& body, size_t offset, size_t size, std::string_view nonce, std::string_view token,
                        std::string* error, std::string* nonce_hex) {
  char* p = body.data() + offset;
  auto n = decrypt_sealed_in_place(p, size, nonce, token);  // wiped when it fails
  if (!n) return refuse(body, InPlaceOpen::Refused, n.error, error);
  if (nonce_hex) *nonce_hex = hex_encode(nonce);
  std::memmove(body.data(), p, *n);
  body.resize(*n);
  give_back_tail(body);
  return InPlaceOpen::Opened;
}

// Any form but the compact one, as parse_encrypted_envelope and
// decrypt_payload read it, its long digit strings decoded into the body's
// own room.
InPlaceOpen open_any_form(std::string& body, std::string_view token, std::string* error, std::string* nonce_hex) {
  BodyFront front(body);
  EnvelopeScan scan(front);
  scan.feed(body);
  Status read = scan.finish();
  if (!read)
    return refuse(body, read.kind == ErrorKind::BadInput ? InPlaceOpen::Unreadable : InPlaceOpen::Refused,
                  read.error, error);
  EnvelopeScan::Stretch sealed = scan.sealed();
  return open_sealed(body, sealed.offset, sealed.size, scan.nonce(), token, error, nonce_hex);
}

}  // namespace

InPlaceOpen open_envelope_in_place(std::string& body, std::string_view token, std::string* error,
                                   std::string* nonce_hex) {
  const size_t hex_at = kNoncePrefix.size() + 2 * kNonceBytes + kCipherPrefix.size();
  std::string_view v = body;
  if (v.size() < hex_at + 2 * kTagBytes + kEnd.size() || !v.starts_with(kNoncePrefix) || !v.ends_with(kEnd) ||
      v.substr(kNoncePrefix.size() + 2 * kNonceBytes, kCipherPrefix.size()) != kCipherPrefix)
    return open_any_form(body, token, error, nonce_hex);
  std::string_view nonce_text = v.substr(kNoncePrefix.size(), 2 * kNonceBytes);
  std::string_view sealed_hex = v.substr(hex_at, v.size() - hex_at - kEnd.size());
  if (sealed_hex.size() % 2 != 0 || !all_hex(nonce_text) || !all_hex(sealed_hex))
    return open_any_form(body, token, error, nonce_hex);

  char nonce[kNonceBytes];
  for (size_t i = 0; i < kNonceBytes; ++i)
    nonce[i] = static_cast<char>(hex_digit(nonce_text[2 * i]) << 4 | hex_digit(nonce_text[2 * i + 1]));
  // Each byte lands before the digits it came from: the decoding never
  // overtakes its input.
  char* p = body.data();
  size_t m = sealed_hex.size() / 2;
  for (size_t i = 0; i < m; ++i) p[i] = static_cast<char>(hex_digit(p[hex_at + 2 * i]) << 4 | hex_digit(p[hex_at + 2 * i + 1]));
  return open_sealed(body, 0, m, std::string_view(nonce, kNonceBytes), token, error, nonce_hex);
}

}  // namespace kestrova
