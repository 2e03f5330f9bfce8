#include "backup/backup_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "core/fd_io.h"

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

// Made anew, never opened over an earlier file (which may have other bits
// or be a link to somewhere else), so it is 0600 from its first byte.
int create_private(const std::filesystem::path& p) {
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return -1;
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::fchmod(fd, 0600);  // whatever the umask
  return fd;
}

// Runs `work` from the file at `in_path` into a new private file at `out`,
// whose close is checked: a write the disk refuses late is still a failure.
Status between_files(const std::filesystem::path& in_path, const char* open_failed, const std::filesystem::path& out,
                     const char* create_failed, const std::function<Status(int, int)>& work) {
  Fd in;
  in.fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return Status::fail(open_failed + os_error());
  Fd dst;
  dst.fd = create_private(out);
  if (dst.fd < 0) return Status::fail(create_failed + os_error());
  if (Status done = work(in.fd, dst.fd); !done) return done;
  int fd = dst.fd;
  dst.fd = -1;
  if (::close(fd) != 0) return Status::fail("Write error: " + os_error());
  return Status::ok();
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

namespace {

// Seals n bytes of `in` into `out` (n + 16 bytes); `in` and `out` may be
// the same buffer.
bool seal_into(EVP_CIPHER_CTX* ctx, const BackupStream& s, uint32_t index, bool last, const uint8_t* in, size_t n,
               uint8_t* out) {
  if (!ctx || index > kBackupMaxIndex || n > kBackupPiece) return false;
  auto iv = s.nonce(index, last);
  int len = 0, fin = 0;
  if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) return false;
  if (n > 0 && EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(n)) != 1) return false;
  if (EVP_EncryptFinal_ex(ctx, out + len, &fin) != 1) return false;
  return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kBackupTag, out + n) == 1;
}

// Opens a sealed chunk of n bytes into `out` (n - 16 bytes); in place
// allowed. On failure `out` holds unauthenticated bytes the caller drops.
bool open_into(EVP_CIPHER_CTX* ctx, const BackupStream& s, uint32_t index, bool last, const uint8_t* in, size_t n,
               uint8_t* out) {
  if (!ctx || index > kBackupMaxIndex || n < kBackupTag || n > kBackupChunk) return false;
  size_t plain = n - kBackupTag;
  auto iv = s.nonce(index, last);
  uint8_t tag[kBackupTag];
  std::memcpy(tag, in + plain, kBackupTag);
  int len = 0, fin = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data()) != 1) return false;
  if (plain > 0 && EVP_DecryptUpdate(ctx, out, &len, in, static_cast<int>(plain)) != 1) return false;
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kBackupTag, tag) != 1) return false;
  return EVP_DecryptFinal_ex(ctx, out + len, &fin) == 1;
}

// A buffer left uninitialised: it is always filled before it is read.
struct Buffer {
  std::unique_ptr<uint8_t[]> p;
  explicit Buffer(size_t n) : p(new uint8_t[n]) {}
  uint8_t* data() { return p.get(); }
};

}  // namespace

std::optional<std::vector<uint8_t>> encrypt_backup_chunk(const BackupStream& s, uint32_t index, bool last,
                                                         std::span<const uint8_t> piece) {
  std::vector<uint8_t> out(piece.size() + kBackupTag);
  if (!seal_into(ctx_of(s.seal_), s, index, last, piece.data(), piece.size(), out.data())) return std::nullopt;
  return out;
}

std::optional<std::vector<uint8_t>> decrypt_backup_chunk(const BackupStream& s, uint32_t index, bool last,
                                                         std::span<const uint8_t> sealed) {
  if (sealed.size() < kBackupTag) return std::nullopt;
  std::vector<uint8_t> out(sealed.size() - kBackupTag);
  // Unauthenticated plaintext is never handed on.
  if (!open_into(ctx_of(s.open_), s, index, last, sealed.data(), sealed.size(), out.data())) return std::nullopt;
  return out;
}

Status seal_backup_file(const std::filesystem::path& snapshot, const std::filesystem::path& out,
                        const BackupKey& key) {
  return between_files(snapshot, "Failed to open DB: ", out, "Failed to create output file: ",
                       [&](int in, int dst) { return seal_backup_file(in, dst, key); });
}

Status seal_backup_file(int in, int out, const BackupKey& key) {
  std::array<uint8_t, kBackupPrefix> prefix{};
  if (RAND_bytes(prefix.data(), static_cast<int>(prefix.size())) != 1) return Status::fail("Encryption failed");
  BackupStream stream(key, prefix);
  if (!write_all(out, prefix.data(), prefix.size())) return Status::fail("Write error: " + os_error());

  // One plaintext and one sealed buffer for the whole file.
  Buffer buf(kBackupPiece), sealed(kBackupChunk);
  for (uint32_t index = 0;; ++index) {
    ssize_t got = fill(in, buf.data(), kBackupPiece);
    if (got < 0) return Status::fail("Read error: " + os_error());
    size_t n = static_cast<size_t>(got);
    bool last = n < kBackupPiece;
    // A full chunk at the last index would leave no index for the final one.
    if (!last && index == kBackupMaxIndex) return Status::fail("Encryption failed");
    if (!seal_into(ctx_of(stream.seal_), stream, index, last, buf.data(), n, sealed.data()))
      return Status::fail("Encryption failed");
    if (!write_all(out, sealed.data(), n + kBackupTag)) return Status::fail("Write error: " + os_error());
    if (last) break;
  }
  return Status::ok();
}

Status open_backup_file(const std::filesystem::path& in_path, const std::filesystem::path& out,
                        const BackupKey& key) {
  return between_files(in_path, "Failed to open downloaded file: ", out, "Failed to create restore file: ",
                       [&](int in, int dst) { return open_backup_file(in, dst, key); });
}

Status open_backup_file(int in, int out, const BackupKey& key) {
  std::array<uint8_t, kBackupPrefix> prefix{};
  ssize_t got = fill(in, prefix.data(), prefix.size());
  if (got < 0) return Status::fail("Read error: " + os_error());
  if (static_cast<size_t>(got) < prefix.size()) return Status::fail("Downloaded file is too small to be valid.");
  BackupStream stream(key, prefix);

  // One buffer for the whole file, opened in place.
  Buffer buf(kBackupChunk);
  for (uint32_t index = 0;; ++index) {
    got = fill(in, buf.data(), kBackupChunk);
    if (got < 0) return Status::fail("Read error: " + os_error());
    size_t n = static_cast<size_t>(got);
    bool last = n < kBackupChunk;
    // A wrong key fails on the first chunk; a chunk after one that opened
    // failing means the file was cut short or changed.
    const char* failed = index == 0 ? "Decryption failed. Invalid Master Recovery Key?" : kBackupDamaged;
    if (!last && index == kBackupMaxIndex) return Status::fail(failed);
    if (!open_into(ctx_of(stream.open_), stream, index, last, buf.data(), n, buf.data())) return Status::fail(failed);
    if (!write_all(out, buf.data(), n - kBackupTag)) return Status::fail("Write error: " + os_error());
    if (last) break;
  }
  return Status::ok();
}

}  // namespace kestrova
