// Nesting is refused before a value is built, at any size.
#include <gtest/gtest.h>

#include "core/bounded_json.h"

using namespace kestrova;

namespace {

// Gives depth openers and then as many closers, so nested(3) is [[[]]]. With braces the result is
// valid JSON only at depth 1, since an object inside an object needs a key.
std::string nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

TEST(BoundedJson, ChecksDepthWithoutBuildingTheValue) {
  struct Case {
    std::string text;
    JsonCheck want;
  } cases[] = {
      {R"({"a":[1,{"b":null}],"c":"x"})", JsonCheck::Ok},
      {nested(kJsonMaxDepth), JsonCheck::Ok},
      {nested(kJsonMaxDepth + 1), JsonCheck::TooDeep},
      {std::string(400 * 1024, '['), JsonCheck::TooDeep},  // unclosed: still refused for depth first
      {R"({"a":)" + nested(kJsonMaxDepth) + "}", JsonCheck::TooDeep},
      {R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})", JsonCheck::Ok},
      {"{not json", JsonCheck::Invalid},
      {"", JsonCheck::Invalid},
      {"[1,]", JsonCheck::Invalid},
      {std::string("{}\0", 3), JsonCheck::Invalid},  // a NUL is no end of the text
      {std::string("{\"a\":1}\n\0 x", 10), JsonCheck::Invalid},
  };
  // Prints only the first 80 bytes on a failure, as one of the texts is 400 KB long.
  for (const auto& c : cases) EXPECT_EQ(check_json(c.text), c.want) << c.text.substr(0, 80);
}

TEST(BoundedJson, ParsesOrSaysWhy) {
  auto v = parse_bounded_json(R"({"b":1,"a":[2]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->dump(), R"({"b":1,"a":[2]})");
  // Braces nested this way are not valid JSON either, so only the refusal is checked, not its
  // reason.
  EXPECT_FALSE(parse_bounded_json(nested(200, '{', '}')));
  auto deep = parse_bounded_json(std::string(200 * 1024, '['));
  EXPECT_FALSE(deep);
  EXPECT_EQ(deep.error, "The JSON body is nested too deeply");
  EXPECT_EQ(deep.kind, ErrorKind::BadInput);
  // The length 5 keeps the NUL and the bracket after it in the second text; without it the string
  // would end at the NUL and be the valid [1].
  for (std::string text : {std::string("["), std::string("[1]\0]", 5)}) {
    auto broken = parse_bounded_json(text);
    EXPECT_FALSE(broken);
    EXPECT_EQ(broken.error, "Invalid JSON body");
    EXPECT_EQ(broken.kind, ErrorKind::BadInput);
  }
}

}  // namespace
