#include "link/envelope_stream.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "link/envelope.h"
#include "link/envelope_cipher.h"

namespace kestrova {

namespace {
// EVP takes int lengths: longer pieces go through in parts this long.
constexpr size_t kPart = size_t{1} << 20;

[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(std::string("Encryption failed: ") + what);
}
}  // namespace

struct EnvelopeSealer::Impl {
  EVP_CIPHER_CTX* ctx = nullptr;
  unsigned char nonce[kNonceBytes];
  std::string hex;  // the last piece's digits; its room serves the next
  ~Impl() {
    if (ctx) EVP_CIPHER_CTX_free(ctx);
  }
};

EnvelopeSealer::EnvelopeSealer(std::string_view token) : impl_(std::make_unique<Impl>()) {
  EnvelopeKey key(token);
  bool ok = RAND_bytes(impl_->nonce, kNonceBytes) == 1 && (impl_->ctx = EVP_CIPHER_CTX_new()) != nullptr &&
            start_envelope_cipher(impl_->ctx, true, key, impl_->nonce);
  if (!ok) fail("cannot start the cipher");
}

EnvelopeSealer::~EnvelopeSealer() = default;

std::string EnvelopeSealer::head() const { return "{\"nonce\":\"" + nonce_hex() + "\",\"ciphertext\":\""; }

std::string EnvelopeSealer::nonce_hex() const {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(impl_->nonce), kNonceBytes));
}

std::string_view EnvelopeSealer::seal_piece(std::string_view plain) {
  std::string& hex = impl_->hex;
  hex.resize(2 * plain.size());
  char* out = hex.data();
  while (!plain.empty()) {
    size_t n = plain.size() < kPart ? plain.size() : kPart;
    // Each part is encrypted into the second half of its digits' room and
    // spelled out over it, front to back: no buffer besides the digits.
    char* sealed = out + n;
    int written = 0;
    if (EVP_EncryptUpdate(impl_->ctx, reinterpret_cast<unsigned char*>(sealed), &written,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(n)) != 1 ||
        static_cast<size_t>(written) != n)  // GCM gives back as many bytes as it takes
      fail("cannot encrypt");
    hex_encode_to(std::string_view(sealed, n), out);
    out += 2 * n;
    plain.remove_prefix(n);
  }
  return hex;
}

std::string EnvelopeSealer::finish() {
  unsigned char tail[16], tag[kTagBytes];
  int n = 0;
  if (EVP_EncryptFinal_ex(impl_->ctx, tail, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(impl_->ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, tag) != 1)
    fail("cannot finish");
  return hex_encode(std::string_view(reinterpret_cast<char*>(tag), kTagBytes)) + "\"}";
}

}  // namespace kestrova
