#include "backup/backup_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kestrova {

namespace {

EVP_CIPHER_CTX* ctx_of(void* p) { return static_cast<EVP_CIPHER_CTX*>(p); }

EVP_CIPHER_CTX* keyed(const BackupKey& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  if (EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

std::string os_error() { return std::strerror(errno); }

// An open descriptor, closed on every path.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads until `n` bytes or the end: answers the count, or -1 (errno set).
ssize_t fill(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<ssize_t>(got);
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

int create_private(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);  // an earlier file may have had other bits
  return fd;
}

}  // namespace

BackupStream::BackupStream(const BackupKey& key, const std::array<uint8_t, kBackupPrefix>& prefix)
    : prefix_(prefix), seal_(keyed(key, true)), open_(keyed(key, false)) {}

BackupStream::~BackupStream() {
  EVP_CIPHER_CTX_free(ctx_of(seal_));
  EVP_CIPHER_CTX_free(ctx_of(open_));
}

std::array<uint8_t, 12> BackupStream::nonce(uint32_t index, bool last) const {
  std::array<uint8_t, 12> n{};
  std::memcpy(n.data(), prefix_.data(), kBackupPrefix);
  uint32_t counter = index + (last ? 0x80000000u : 0u);
  for (int i = 0; i < 4; ++i) n[8 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

std::optional<std::vector<uint8_t>> encrypt_backup_chunk(const BackupStream& s, uint32_t index, bool last,
                                                         std::span<const uint8_t> piece) {
  EVP_CIPHER_CTX* ctx = ctx_of(s.seal_);
  if (!ctx || index > kBackupMaxIndex || piece.size() > kBackupPiece) return std::nullopt;
  auto iv = s.nonce(index, last);
  std::vector<uint8_t> out(piece.size() + kBackupTag);
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) return std::nullopt;
  if (!piece.empty() &&
      EVP_EncryptUpdate(ctx, out.data(), &len, piece.data(), static_cast<int>(piece.size())) != 1)
    return std::nullopt;
  if (EVP_EncryptFinal_ex(ctx, out.data() + len, &fin) != 1) return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kBackupTag, out.data() + piece.size()) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> decrypt_backup_chunk(const BackupStream& s, uint32_t index, bool last,
                                                         std::span<const uint8_t> sealed) {
  EVP_CIPHER_CTX* ctx = ctx_of(s.open_);
  if (!ctx || index > kBackupMaxIndex || sealed.size() < kBackupTag || sealed.size() > kBackupChunk)
    return std::nullopt;
  size_t n = sealed.size() - kBackupTag;
  auto iv = s.nonce(index, last);
  std::vector<uint8_t> out(n);
  uint8_t tag[kBackupTag];
  std::memcpy(tag, sealed.data() + n, kBackupTag);
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) return std::nullopt;
  if (n > 0 && EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) != 1)
    return std::nullopt;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kBackupTag, tag) != 1) return std::nullopt;
  // Unauthenticated plaintext is never handed on.
  if (EVP_DecryptFinal_ex(ctx, out.data() + len, &fin) != 1) return std::nullopt;
  return out;
}

std::optional<std::string> seal_backup_file(const std::filesystem::path& snapshot, const std::filesystem::path& out,
                                            const BackupKey& key) {
  Fd in;
  in.fd = ::open(snapshot.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return "Failed to open DB: " + os_error();
  Fd dst;
  dst.fd = create_private(out);
  if (dst.fd < 0) return "Failed to create output file: " + os_error();

  std::array<uint8_t, kBackupPrefix> prefix{};
  if (RAND_bytes(prefix.data(), static_cast<int>(prefix.size())) != 1) return std::string("Encryption failed");
  BackupStream stream(key, prefix);
  if (!write_all(dst.fd, prefix.data(), prefix.size())) return "Write error: " + os_error();

  std::vector<uint8_t> buf(kBackupPiece);
  for (uint32_t index = 0;; ++index) {
    ssize_t got = fill(in.fd, buf.data(), buf.size());
    if (got < 0) return "Read error: " + os_error();
    bool last = static_cast<size_t>(got) < buf.size();
    // A full chunk at the last index would leave no index for the final one.
    if (!last && index == kBackupMaxIndex) return std::string("Encryption failed");
    auto sealed = encrypt_backup_chunk(stream, index, last, std::span(buf.data(), static_cast<size_t>(got)));
    if (!sealed) return std::string("Encryption failed");
    if (!write_all(dst.fd, sealed->data(), sealed->size())) return "Write error: " + os_error();
    if (last) break;
  }
  if (::close(dst.fd) != 0) {
    dst.fd = -1;
    return "Write error: " + os_error();
  }
  dst.fd = -1;
  return std::nullopt;
}

std::optional<std::string> open_backup_file(const std::filesystem::path& in_path, const std::filesystem::path& out,
                                            const BackupKey& key) {
  Fd in;
  in.fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return "Failed to open downloaded file: " + os_error();
  Fd dst;
  dst.fd = create_private(out);
  if (dst.fd < 0) return "Failed to create restore file: " + os_error();

  std::array<uint8_t, kBackupPrefix> prefix{};
  ssize_t got = fill(in.fd, prefix.data(), prefix.size());
  if (got < 0) return "Read error: " + os_error();
  if (static_cast<size_t>(got) < prefix.size()) return std::string("Downloaded file is too small to be valid.");
  BackupStream stream(key, prefix);

  std::vector<uint8_t> buf(kBackupChunk);
  for (uint32_t index = 0;; ++index) {
    got = fill(in.fd, buf.data(), buf.size());
    if (got < 0) return "Read error: " + os_error();
    bool last = static_cast<size_t>(got) < buf.size();
    if (!last && index == kBackupMaxIndex) return std::string("Decryption failed");
    auto plain = decrypt_backup_chunk(stream, index, last, std::span(buf.data(), static_cast<size_t>(got)));
    if (!plain) return std::string(last ? "Decryption failed. Invalid Master Recovery Key?" : "Decryption failed");
    if (!write_all(dst.fd, plain->data(), plain->size())) return "Write error: " + os_error();
    if (last) break;
  }
  if (::close(dst.fd) != 0) {
    dst.fd = -1;
    return "Write error: " + os_error();
  }
  dst.fd = -1;
  return std::nullopt;
}

}  // namespace kestrova
