#include "link/envelope_stream.h"

#include <gtest/gtest.h>

#include "link/envelope.h"

namespace kestrova {
namespace {

TEST(EnvelopeStream, PiecesMakeOneEnvelopeThatOpens) {
  const std::string token = "KR-1A2B-3C4D";
  for (size_t size : {size_t{0}, size_t{1}, size_t{4096}, size_t{3 * 1024 * 1024 + 7}}) {
    std::string plain(size, '\0');
    for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>('a' + i % 26);
    EnvelopeSealer sealer(token);
    std::string text = sealer.head();
    for (size_t at = 0; at < size; at += 100'000) text += sealer.update(std::string_view(plain).substr(at, 100'000));
    text += sealer.finish();

    EXPECT_EQ(text.size(), EnvelopeSealer::envelope_size(size)) << size;
    auto env = parse_encrypted_envelope(text);
    ASSERT_TRUE(env) << env.error;
    auto opened = decrypt_payload(*env, token);
    ASSERT_TRUE(opened) << opened.error;
    EXPECT_EQ(*opened, plain) << size;
    EXPECT_FALSE(decrypt_payload(*env, token + " ")) << size;
  }
}

}  // namespace
}  // namespace kestrova
