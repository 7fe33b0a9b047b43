#include "core/text/text.h"

#include <gtest/gtest.h>

namespace tessarix::text {
namespace {

TEST(Text, TrimsAsciiSpaceAndChosenBytes) {
  EXPECT_EQ(trim(" \t\r\n\f\va b\v\f\n\r\t "), "a b");
  EXPECT_EQ(trim(" \t \n"), "");
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim("\fvalue\v", " \t"), "\fvalue\v");
  EXPECT_EQ(trim("\u3000x\u3000"), "\u3000x\u3000");  // only ASCII bytes go
}

TEST(Text, TrimsUnicodeSpaceButKeepsIllFormedBytes) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"\u3000\u00a0 x y\u2028\t\u0085", "x y"},
      {"\u200b x", "\u200b x"},              // zero width space is not white space
      {"\xc0\xa0x\xc0\xa0", "\xc0\xa0x\xc0\xa0"},  // an overlong space is not decoded
      {" \xe3\x80", "\xe3\x80"},             // a cut sequence stops the trim
      {"\u2000\u200a", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_unicode_space(c.in), c.out) << c.in;
}

TEST(Text, FindsIdeographsPastIllFormedBytes) {
  EXPECT_TRUE(has_cjk_ideograph("abc一"));
  EXPECT_TRUE(has_cjk_ideograph("\xff鿿"));
  EXPECT_FALSE(has_cjk_ideograph("abc、。ぁ"));
}

TEST(Text, SplitsKeepingEmptyPieces) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split("a..b", "."), (V{"a", "", "b"}));
  EXPECT_EQ(split("", "."), (V{""}));
  EXPECT_EQ(split("/a\\b/", "/\\"), (V{"", "a", "b", ""}));
  EXPECT_EQ(split("abc", ","), (V{"abc"}));
}

TEST(Text, ComparesIgnoringAsciiCaseOnly) {
  EXPECT_TRUE(iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(iequals("bearer", "bearer "));
  EXPECT_FALSE(iequals("\xc3\x84", "\xc3\xa4"));  // Ä and ä differ: no Unicode folding
  EXPECT_EQ(ascii_lower("AbC\xc3\x84"), "abc\xc3\x84");
}

}  // namespace
}  // namespace tessarix::text
