#include "link/envelope_stream.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "link/envelope.h"

namespace kestrova {

namespace {
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr size_t kPiece = size_t{1} << 20;

[[noreturn]] void fail(const char* what) {
  ERR_clear_error();
  throw std::runtime_error(std::string("Encryption failed: ") + what);
}
}  // namespace

struct EnvelopeSealer::Impl {
  EVP_CIPHER_CTX* ctx = nullptr;
  unsigned char nonce[kNonceBytes];
  std::string buf;
  ~Impl() {
    if (ctx) EVP_CIPHER_CTX_free(ctx);
  }
};

EnvelopeSealer::EnvelopeSealer(std::string_view token) : impl_(std::make_unique<Impl>()) {
  unsigned char key[32];
  EVP_Digest(token.data(), token.size(), key, nullptr, EVP_sha256(), nullptr);
  bool ok = RAND_bytes(impl_->nonce, kNonceBytes) == 1 && (impl_->ctx = EVP_CIPHER_CTX_new()) != nullptr &&
            EVP_EncryptInit_ex(impl_->ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(impl_->ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(impl_->ctx, nullptr, nullptr, key, impl_->nonce) == 1;
  OPENSSL_cleanse(key, sizeof key);
  if (!ok) fail("cannot start the cipher");
}

EnvelopeSealer::~EnvelopeSealer() = default;

std::string EnvelopeSealer::head() const { return "{\"nonce\":\"" + nonce_hex() + "\",\"ciphertext\":\""; }

std::string EnvelopeSealer::nonce_hex() const {
  return hex_encode(std::string_view(reinterpret_cast<const char*>(impl_->nonce), kNonceBytes));
}

std::string EnvelopeSealer::update(std::string_view plain) {
  std::string hex;
  hex.reserve(plain.size() * 2);
  while (!plain.empty()) {
    size_t n = plain.size() < kPiece ? plain.size() : kPiece;
    impl_->buf.resize(n);
    int written = 0;
    if (EVP_EncryptUpdate(impl_->ctx, reinterpret_cast<unsigned char*>(impl_->buf.data()), &written,
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(n)) != 1)
      fail("cannot encrypt");
    hex += hex_encode(std::string_view(impl_->buf.data(), static_cast<size_t>(written)));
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
