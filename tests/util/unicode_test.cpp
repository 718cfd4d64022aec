#include "kestrix/util/unicode.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrix::util {
namespace {

TEST(Unicode, LengthsAndCutsCountCodePoints) {
  const std::string s = "a\u00e9\u20ac\U0001F600b";  // 1, 2, 3, 4 and 1 bytes
  EXPECT_EQ(utf8_length(s), 5u);
  EXPECT_EQ(utf8_prefix(s, 3), "a\u00e9\u20ac");
  EXPECT_EQ(utf8_prefix(s, 10), s);
  EXPECT_EQ(utf8_prefix(s, 0), "");
  EXPECT_EQ(utf8_length("\xff\xfe"), 2u);  // each ill-formed byte counts once
  EXPECT_EQ(u32_to_utf8(utf8_to_u32("x\xff\u00e9")), "x\xff\u00e9");
}

TEST(Unicode, StripRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(unicode_strip(" \t\u00a0\u3000a b\u2003\u2029\n\x1f"), "a b");
  EXPECT_EQ(unicode_strip("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not white space
  EXPECT_EQ(unicode_strip("\xa0x"), "\xa0x");                  // a lone byte is not a blank
  EXPECT_EQ(unicode_strip("   "), "");
  EXPECT_EQ(unicode_strip("\u0085x\u1680"), "x");
}

}  // namespace
}  // namespace kestrix::util
