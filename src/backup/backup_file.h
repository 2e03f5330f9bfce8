// The encrypted backup file: a database file cut into 1 MiB pieces, each
// sealed on its own with AES-256-GCM under the master recovery key (the
// STREAM construction). The file is an 8-byte random nonce prefix, then
// the sealed chunks; chunk i's nonce is the prefix followed by
// i + last * 2^31 as a little-endian 32-bit number, so dropping, repeating,
// swapping, cutting or extending chunks makes some chunk fail to open.
// Both directions hold one chunk at a time, whatever the database's size.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "link/result.h"

namespace kestrova {

inline constexpr size_t kBackupPiece = 1048576;              // plaintext per full chunk
inline constexpr size_t kBackupTag = 16;                     // GCM tag after each chunk
inline constexpr size_t kBackupChunk = kBackupPiece + kBackupTag;
inline constexpr size_t kBackupPrefix = 8;
inline constexpr uint32_t kBackupMaxIndex = 268435455;       // 2^28 - 1

// 32 key bytes, wiped when they go out of scope.
struct BackupKey {
  std::array<uint8_t, 32> bytes{};
  BackupKey() = default;
  BackupKey(const BackupKey&) = delete;
  BackupKey& operator=(const BackupKey&) = delete;
  ~BackupKey() { wipe(); }
  void wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The key schedule and the file's nonce prefix. Sealing and opening never
// change what it stands for; the caller keeps the chunk index.
class BackupStream {
 public:
  BackupStream(const BackupKey& key, const std::array<uint8_t, kBackupPrefix>& prefix);
  ~BackupStream();
  BackupStream(const BackupStream&) = delete;
  BackupStream& operator=(const BackupStream&) = delete;

  const std::array<uint8_t, kBackupPrefix>& prefix() const { return prefix_; }
  std::array<uint8_t, 12> nonce(uint32_t index, bool last) const;

 private:
  friend std::optional<std::vector<uint8_t>> encrypt_backup_chunk(const BackupStream&, uint32_t, bool,
                                                                  std::span<const uint8_t>);
  friend std::optional<std::vector<uint8_t>> decrypt_backup_chunk(const BackupStream&, uint32_t, bool,
                                                                  std::span<const uint8_t>);
  friend Status seal_backup_file(int, int, const BackupKey&);
  friend Status open_backup_file(int, int, const BackupKey&);
  std::array<uint8_t, kBackupPrefix> prefix_;
  void* seal_ = nullptr;  // EVP_CIPHER_CTX*, keyed once
  void* open_ = nullptr;
};

// The piece sealed (its length plus 16); none when the index is above the
// limit or the cipher refuses.
std::optional<std::vector<uint8_t>> encrypt_backup_chunk(const BackupStream& s, uint32_t index, bool last,
                                                         std::span<const uint8_t> piece);
// The piece back; none when the index is above the limit, the chunk is
// shorter than a tag, or the tag does not verify.
std::optional<std::vector<uint8_t>> decrypt_backup_chunk(const BackupStream& s, uint32_t index, bool last,
                                                         std::span<const uint8_t> sealed);

// Size of the encrypted file for a plaintext of `plain` bytes.
inline uint64_t sealed_size(uint64_t plain) { return kBackupPrefix + plain + kBackupTag * (plain / kBackupPiece + 1); }

// Encrypts `snapshot` into `out` (made anew, 0600, an earlier file replaced)
// under a fresh random prefix. On failure, the backup run's text:
// "Failed to open DB: ...", "Failed to create output file: ...",
// "Read error: ...", "Write error: ...", "Encryption failed".
Status seal_backup_file(const std::filesystem::path& snapshot, const std::filesystem::path& out,
                        const BackupKey& key);
// The same from the open `in` to the open `out`, each from where it stands.
Status seal_backup_file(int in, int out, const BackupKey& key);

inline constexpr const char* kBackupDamaged = "The backup file is incomplete or damaged";

// Decrypts `in` into `out` (made anew, 0600). On failure, the restore's
// text: "Failed to open downloaded file: ...", "Failed to create restore
// file: ...", "Downloaded file is too small to be valid.", "Read error:
// ...", "Decryption failed. Invalid Master Recovery Key?" (the first chunk
// does not open: most likely the wrong key), kBackupDamaged (a later one
// does not: cut short or changed), "Write error: ...". What was written
// before a failure belongs to no valid database.
Status open_backup_file(const std::filesystem::path& in, const std::filesystem::path& out,
                        const BackupKey& key);
// The same from the open `in` to the open `out`, each from where it stands.
Status open_backup_file(int in, int out, const BackupKey& key);

}  // namespace kestrova
