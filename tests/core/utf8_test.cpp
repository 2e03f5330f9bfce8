#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrova {
namespace {

// Invalid bytes anywhere in or after a run of ASCII long enough for the
// eight-byte path, and the forms UTF-8 forbids.
TEST(Utf8, ValidityAtEveryPlace) {
  const std::string ascii(20, 'a');
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {ascii, true},
      {ascii + "\xc3\xa9" + ascii, true},                     // é
      {"\xf0\x9f\x90\xb6" + ascii, true},                     // a four-byte character
      {ascii + "\xc3\x28", false},                            // C3 28: a lead byte without its continuation
      {"abcdefg\xff" + ascii, false},                         // inside the first eight
      {ascii.substr(0, 8) + "\x80" + ascii, false},           // a lone continuation byte
      {ascii + "\xc0\xaf", false},                            // overlong "/"
      {ascii + "\xed\xa0\x80", false},                        // a surrogate
      {ascii + "\xf4\x90\x80\x80", false},                    // past U+10FFFF
      {ascii + "\xe2\x82", false},                            // cut short at the end
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  EXPECT_EQ(utf8_lossy("ab\xc3\x28"), "ab\xef\xbf\xbd(");
}

}  // namespace
}  // namespace kestrova
