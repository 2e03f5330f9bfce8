/*
 * Checks the base64 decoder against a table of accepted and refused texts, then against the
 * encoder over all 256 byte values.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace kestrova {
namespace {

TEST(Base64, DecodesOnlyStrictPaddedText) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"AP8A", std::string("\0\xff\0", 3)},
      {"YQ", std::nullopt},           // no padding
      {"YR==", std::nullopt},         // bits under the padding
      {"YWJ=", std::nullopt},
      {"YWJj\nZGVm", std::nullopt},   // a line break
      {"YW Jj", std::nullopt},
      {"Y===", std::nullopt},
      {"====", std::nullopt},
      {"YQ==YWJj", std::nullopt},     // padding inside
      {"YW-j", std::nullopt},         // the URL alphabet
  };
  for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // Dropping n leading bytes gives lengths 256 down to 251, so each remainder modulo 3, and with
  // it each amount of padding, comes up twice.
  for (size_t n = 0; n < 6; ++n) EXPECT_EQ(base64_decode(base64_encode(all.substr(n))), all.substr(n)) << n;
}

}  // namespace
}  // namespace kestrova
