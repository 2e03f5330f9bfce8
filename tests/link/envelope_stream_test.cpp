#include "link/envelope_stream.h"

#include <gtest/gtest.h>

#include "link/envelope.h"

namespace kestrova {
namespace {

// Peers read the streamed envelope as any other: it must be, byte for byte,
// what serialize_envelope writes for its nonce and ciphertext, and open.
// Pieces of every size the hub sends, including ones longer than the
// sealer's inner parts of 1 MiB (each spelled out over its own ciphertext),
// through both the reused buffer and the copy.
TEST(EnvelopeStream, PiecesMakeOneEnvelopeThatOpens) {
  const std::string token = "KR-1A2B-3C4D";
  struct Case {
    size_t size, piece;
    bool copy;
  };
  constexpr size_t kLong = 3 * 1024 * 1024 + 7;
  for (const Case& c : {Case{0, 1, false}, Case{1, 1, false}, Case{4096, 7, true}, Case{kLong, 100'000, true},
                        Case{kLong, 100'000, false}, Case{kLong, kLong, false}, Case{(1 << 20) + 1, 1 << 20, false}}) {
    std::string plain(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) plain[i] = static_cast<char>(0x20 + i * 7919 % 95);  // opens only as UTF-8
    EnvelopeSealer sealer(token);
    std::string text = sealer.head();
    for (size_t at = 0; at < c.size; at += c.piece) {
      auto piece = std::string_view(plain).substr(at, c.piece);
      if (c.copy)
        text += sealer.update(piece);
      else
        text += sealer.seal_piece(piece);
    }
    text += sealer.finish();

    EXPECT_EQ(text.size(), EnvelopeSealer::envelope_size(c.size)) << c.size;
    auto env = parse_encrypted_envelope(text);
    ASSERT_TRUE(env) << env.error;
    EXPECT_EQ(env->nonce, sealer.nonce_hex());
    EXPECT_EQ(serialize_envelope(*env), text) << c.size << " in pieces of " << c.piece;
    auto opened = decrypt_payload(*env, token);
    ASSERT_TRUE(opened) << opened.error;
    EXPECT_EQ(*opened, plain) << c.size << " in pieces of " << c.piece;
    EXPECT_FALSE(decrypt_payload(*env, token + " ")) << c.size;
  }
}

TEST(EnvelopeStream, HexSpellsEveryByteInLowerCase) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string hex = hex_encode(all);
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(2 * 0xa9, 4), "a9aa");
  EXPECT_EQ(hex.substr(504), "fcfdfeff");
  EXPECT_EQ(hex_decode(hex), all);
  // Spelled out over its own bytes, from the second half of the room.
  std::string room(512, '\0');
  room.replace(256, 256, all);
  hex_encode_to(std::string_view(room).substr(256), room.data());
  EXPECT_EQ(room, hex);
}

}  // namespace
}  // namespace kestrova
