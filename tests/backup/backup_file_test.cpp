/*
 * These tests check the sealed backup format from both sides: bytes built here chunk by chunk, or
 * made by another implementation, and files written by seal_backup_file. Small helpers make
 * predictable plaintext, keys and prefixes. seal_with_prefix fixes the prefix, so that its output
 * can be compared with stored vectors and cut or changed at known offsets before open_backup_file
 * reads it. The later tests go below the file level to single chunks and their nonces, then to
 * files that cannot be opened or created.
 */
#include "backup/backup_file.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "link/envelope.h"
#include "support/test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The bytes run 7, 38, 69 and so on, wrapping at 256, so index 9 gives 286 & 0xff = 30. The stored
// hashes cover this exact sequence, so a change to the formula makes the vectors fail.
std::string plaintext(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return s;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the bytes are on file before the
// next call opens it. Opening truncates, so a short case keeps no tail of a longer one.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string sha256_hex(const std::string& data) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  return hex_encode(std::string_view(reinterpret_cast<char*>(d), n));
}

// An ASSERT needs a void function and leaves only this helper, so the key comes back through a
// reference and the calling test runs on after a failure.
void set_key(BackupKey& key, const std::string& hex) {
  auto bytes = hex_decode(hex);
  ASSERT_TRUE(bytes && bytes->size() == 32);
  std::memcpy(key.bytes.data(), bytes->data(), 32);
}

// The text must be valid hex for at least eight bytes; the result is used without a check.
std::array<uint8_t, 8> prefix_of(const std::string& hex) {
  std::array<uint8_t, 8> p{};
  auto bytes = hex_decode(hex);
  std::memcpy(p.data(), bytes->data(), 8);
  return p;
}

// Seals chunk by chunk under a chosen prefix, as the file writer does.
std::string seal_with_prefix(const BackupKey& key, const std::array<uint8_t, 8>& prefix, const std::string& plain) {
  BackupStream s(key, prefix);
  std::string out(reinterpret_cast<const char*>(prefix.data()), 8);
  size_t full = plain.size() / kBackupPiece;
  // The bound is inclusive, so there is always one chunk flagged last, even an empty one. With 2 *
  // kBackupPiece + 10 bytes, full is 2: chunks 0 and 1 are full and chunk 2 holds 10 bytes. With
  // no bytes, chunk 0 is the last and empty.
  for (uint32_t i = 0; i <= full; ++i) {
    size_t off = i * kBackupPiece;
    size_t len = i == full ? plain.size() - off : kBackupPiece;
    auto sealed = encrypt_backup_chunk(s, i, i == full, std::span(reinterpret_cast<const uint8_t*>(plain.data()) + off, len));
    EXPECT_TRUE(sealed);
    if (!sealed) return {};
    out.append(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  }
  return out;
}

nlohmann::json vectors() {
  std::ifstream in(std::string(KESTROVA_SOURCE_DIR) + "/tests/backup/backup_vectors.json");
  EXPECT_TRUE(in) << "missing tests/backup/backup_vectors.json";
  // If the file could not be opened, parse throws here, which ends the test after the message
  // above.
  return nlohmann::json::parse(in);
}

// Vectors made by python3-cryptography (make_backup_vectors.py).
TEST(BackupFile, SealsAndOpensLikeAnIndependentImplementation) {
  TempDir dir;
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.dump().substr(0, 120));
    BackupKey key;
    set_key(key, v["key"]);
    std::string plain = plaintext(v["size"].get<size_t>());
    std::string sealed = seal_with_prefix(key, prefix_of(v["prefix"]), plain);
    EXPECT_EQ(sealed.size(), v["sealed_size"].get<size_t>());
    EXPECT_EQ(sealed.size(), sealed_size(plain.size()));
    EXPECT_EQ(sha256_hex(sealed), v["sealed_sha256"].get<std::string>());
    // Only some vectors carry the whole sealed text. Those are opened as well, so reading is
    // checked against bytes that this code did not seal.
    if (v.contains("sealed")) {
      write_file(dir.path / "in.enc", *hex_decode(v["sealed"].get<std::string>()));
      ASSERT_EQ(test::failure(open_backup_file(dir.path / "in.enc", dir.path / "out.db", key)), std::nullopt);
      EXPECT_EQ(read_file(dir.path / "out.db"), plain);
    }
  }
}

TEST(BackupFile, RoundTripsWithTheFormulaSizeAndPrivateFiles) {
  TempDir dir;
  BackupKey key;
  set_key(key, std::string(64, 'a'));
  // The sizes sit on the edges of the chunking: nothing, part of a piece, exactly one, one byte
  // over, and exactly two.
  for (size_t size : {size_t{0}, size_t{4096}, kBackupPiece, kBackupPiece + 1, 2 * kBackupPiece}) {
    SCOPED_TRACE(size);
    write_file(dir.path / "snap", plaintext(size));
    ASSERT_EQ(test::failure(seal_backup_file(dir.path / "snap", dir.path / "snap.enc", key)), std::nullopt);
    EXPECT_EQ(fs::file_size(dir.path / "snap.enc"), sealed_size(size));
    ASSERT_EQ(test::failure(open_backup_file(dir.path / "snap.enc", dir.path / "back", key)), std::nullopt);
    EXPECT_EQ(read_file(dir.path / "back"), plaintext(size));
    for (const char* f : {"snap.enc", "back"}) {
      struct stat st {};
      ::stat((dir.path / f).c_str(), &st);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
  }
  // Each file has its own prefix, so every chunk its own nonces.
  write_file(dir.path / "snap", plaintext(4096));
  ASSERT_EQ(test::failure(seal_backup_file(dir.path / "snap", dir.path / "a.enc", key)), std::nullopt);
  ASSERT_EQ(test::failure(seal_backup_file(dir.path / "snap", dir.path / "b.enc", key)), std::nullopt);
  EXPECT_NE(read_file(dir.path / "a.enc"), read_file(dir.path / "b.enc"));
}

TEST(BackupFile, RefusesEveryChangedFile) {
  TempDir dir;
  BackupKey key, other;
  set_key(key, std::string(64, '1'));
  set_key(other, std::string(64, '2'));
  const std::string short_file = seal_with_prefix(key, prefix_of("0001020304050607"), plaintext(4096));
  const std::string long_file = seal_with_prefix(key, prefix_of("0001020304050607"), plaintext(2 * kBackupPiece + 10));
  // Offsets of the three chunks after the 8-byte prefix. The last one holds 10 bytes of data and a
  // 16-byte tag.
  const size_t c0 = 8, c1 = 8 + kBackupChunk, last = 8 + 2 * kBackupChunk;
  auto flip = [](std::string s, size_t at) {
    s[at] ^= 0x01;
    return s;
  };
  // Both chunks stay intact, but each now sits at an index its nonce was not made for, so the
  // failure comes at chunk 0.
  auto swap_chunks = [&](std::string s) {
    std::string a = s.substr(c0, kBackupChunk), b = s.substr(c1, kBackupChunk);
    return s.substr(0, c0) + b + a + s.substr(last);
  };
  // The first chunk that does not open says wrong key; a later one says
  // the file was cut short or changed.
  const std::string kLast = "Decryption failed. Invalid Master Recovery Key?";
  const std::string kDamaged = "The backup file is incomplete or damaged";
  // Which error is due depends on whether chunk 0 opens. A changed prefix alters its nonce, so it
  // fails; a cut at c1 leaves it whole, and what is missing is the chunk flagged last. Damage to a
  // file of one chunk cannot be told from a wrong key. Eight bytes pass the size check but hold no
  // chunk, while seven do not pass.
  struct Case {
    const char* name;
    std::string bytes;
    const BackupKey* key;
    std::string error;
  } cases[] = {
      {"wrong key, small database", short_file, &other, kLast},
      {"wrong key, large database", long_file, &other, kLast},
      {"changed prefix", flip(long_file, 3), &key, kLast},
      {"changed byte in a full chunk", flip(long_file, c1 + 100), &key, kDamaged},
      {"changed tag of the last chunk", flip(long_file, long_file.size() - 1), &key, kDamaged},
      {"changed byte of a single last chunk", flip(short_file, 20), &key, kLast},
      {"cut between two full chunks", long_file.substr(0, c1), &key, kDamaged},
      {"cut right after the full chunks", long_file.substr(0, last), &key, kDamaged},
      {"cut inside the last chunk", long_file.substr(0, long_file.size() - 3), &key, kDamaged},
      {"cut inside a full chunk", long_file.substr(0, c1 + 50), &key, kDamaged},
      {"bytes appended", long_file + "x", &key, kDamaged},
      {"full chunks swapped", swap_chunks(long_file), &key, kLast},
      {"the prefix alone", long_file.substr(0, 8), &key, kLast},
      {"shorter than the prefix", long_file.substr(0, 7), &key, "Downloaded file is too small to be valid."},
      {"empty", "", &key, "Downloaded file is too small to be valid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir.path / "in.enc", c.bytes);
    EXPECT_EQ(test::failure(open_backup_file(dir.path / "in.enc", dir.path / "out", *c.key)), c.error);
  }
  // A file sealed with an empty last chunk after full ones opens whole.
  std::string exact = seal_with_prefix(key, prefix_of("0001020304050607"), plaintext(kBackupPiece));
  write_file(dir.path / "in.enc", exact);
  EXPECT_EQ(test::failure(open_backup_file(dir.path / "in.enc", dir.path / "out", key)), std::nullopt);
  EXPECT_EQ(fs::file_size(dir.path / "out"), kBackupPiece);
}

TEST(BackupFile, ChunkNoncesBindIndexAndLastFlag) {
  BackupKey key;
  set_key(key, std::string(64, 'c'));
  BackupStream s(key, prefix_of("0102030405060708"));
  // The nonce is the prefix and then four little-endian bytes: 01000080 is 0x80000001, index 1
  // with the top bit set for the last chunk. That leaves 31 bits for the index.
  EXPECT_EQ(hex_encode(std::string_view(reinterpret_cast<const char*>(s.nonce(1, true).data()), 12)),
            "010203040506070801000080");
  const uint8_t piece[5] = {1, 2, 3, 4, 5};
  auto sealed = encrypt_backup_chunk(s, 7, false, piece);
  ASSERT_TRUE(sealed);
  // Five bytes of data and the 16-byte tag.
  EXPECT_EQ(sealed->size(), 21u);
  EXPECT_TRUE(decrypt_backup_chunk(s, 7, false, *sealed));
  EXPECT_FALSE(decrypt_backup_chunk(s, 7, true, *sealed));
  EXPECT_FALSE(decrypt_backup_chunk(s, 6, false, *sealed));
  EXPECT_FALSE(decrypt_backup_chunk(s, 8, false, *sealed));
  // Fifteen bytes are fewer than a tag alone, so this must be refused on length.
  EXPECT_FALSE(decrypt_backup_chunk(s, 7, false, std::span(sealed->data(), 15)));
  // The limit itself is still a usable index; one more is refused.
  EXPECT_TRUE(encrypt_backup_chunk(s, kBackupMaxIndex, true, piece));
  EXPECT_FALSE(encrypt_backup_chunk(s, kBackupMaxIndex + 1, true, piece));
  EXPECT_FALSE(decrypt_backup_chunk(s, kBackupMaxIndex + 1, false, *sealed));
}

TEST(BackupFile, ReportsFilesItCannotOpenOrWrite) {
  TempDir dir;
  BackupKey key;
  write_file(dir.path / "snap", "x");
  // rfind with position 0 matches only at the start, so the system's reason after the colon is
  // left open.
  EXPECT_EQ(seal_backup_file(dir.path / "missing", dir.path / "o", key).error.rfind("Failed to open DB: ", 0), 0u);
  EXPECT_EQ(seal_backup_file(dir.path / "snap", dir.path / "no" / "o", key).error.rfind("Failed to create output file: ", 0), 0u);
  EXPECT_EQ(open_backup_file(dir.path / "missing", dir.path / "o", key).error.rfind("Failed to open downloaded file: ", 0), 0u);
  // The input is one byte, too short to be a backup, yet the output error is the one reported: the
  // output is created before the input's length is judged.
  EXPECT_EQ(open_backup_file(dir.path / "snap", dir.path / "no" / "o", key).error.rfind("Failed to create restore file: ", 0), 0u);
  // A directory can be opened for reading on Linux and fails only at the first read, so this
  // reaches the read error and not the open error.
  EXPECT_EQ(test::failure(open_backup_file(dir.path, dir.path / "o", key)), "Read error: Is a directory");
}

}  // namespace
}  // namespace kestrova
