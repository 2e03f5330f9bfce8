/*
 * Checks that a path segment is percent-encoded byte by byte and decoded back, and that malformed
 * escapes survive decoding unchanged.
 */
#include "link/path_segment.h"

#include <gtest/gtest.h>

using namespace kestrova;

TEST(PathSegment, EncodesAllButUnreservedAndDecodesBack) {
  struct Case {
    std::string raw, encoded;
  } cases[] = {
      {"abc-1.2_~", "abc-1.2_~"},
      {"a/b?c#d", "a%2Fb%3Fc%23d"},
      {"x ray (2).txt", "x%20ray%20%282%29.txt"},
      {"caf\xC3\xA9", "caf%C3%A9"},
      {"100%", "100%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_path_segment(c.raw), c.encoded);
    EXPECT_EQ(decode_path_segment(c.encoded), c.raw);
  }
  EXPECT_EQ(decode_path_segment("a%2fb"), "a/b");  // lower-case hex too
  // A plus sign stays a plus; reading it as a space belongs to form data, not to paths.
  EXPECT_EQ(decode_path_segment("a+b"), "a+b");
}

TEST(PathSegment, TakesAPercentWithoutTwoHexDigitsLiterally) {
  for (const char* raw : {"%", "%2", "a%zz", "%G0", "ab%", "50%off.txt"}) EXPECT_EQ(decode_path_segment(raw), raw);
  // A stray percent does not stop decoding: the later %20 still becomes a space.
  EXPECT_EQ(decode_path_segment("50%off%20x"), "50%off x");
}
