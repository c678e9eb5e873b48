#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::platform {
namespace {

TEST(Text, Utf8ValidityAndLossyReplacement) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii that is longer than a word", true, "plain ascii that is longer than a word"},
      {"h\u00e9llo \U0001F600", true, "h\u00e9llo \U0001F600"},
      {"\xed\xa0\x80", false, "\uFFFD\uFFFD\uFFFD"},  // a surrogate: each byte on its own
      {"\xc0\xaf", false, "\uFFFD\uFFFD"},            // overlong
      {"a\xe2\x82"
       "b",
       false,
       "a\uFFFD"
       "b"},                                                    // truncated: one replacement
      {"\xf0\x9f\x98", false, "\uFFFD"},                        // truncated at the end
      {"\xf4\x90\x80\x80", false, "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"abcdefgh\x80"
       "ijklmnop",
       false,
       "abcdefgh\uFFFD"
       "ijklmnop"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

TEST(Text, CodePointsDecodeAndBadBytesGiveReplacement) {
  const std::string s = "a\u00e9\u20ac\U0001F600\xff";
  std::size_t i = 0;
  EXPECT_EQ(next_code_point(s, i), U'a');
  EXPECT_EQ(next_code_point(s, i), U'\u00e9');
  EXPECT_EQ(next_code_point(s, i), U'\u20ac');
  EXPECT_EQ(next_code_point(s, i), U'\U0001F600');
  EXPECT_EQ(next_code_point(s, i), U'\uFFFD');
  EXPECT_EQ(i, s.size());
}

TEST(Text, AsciiCaseAndTrimming) {
  EXPECT_EQ(to_lower_ascii("JPEG \u00C9t\u00C9"), "jpeg \u00C9t\u00C9");
  EXPECT_TRUE(iequals_ascii("Program Files", "PROGRAM files"));
  EXPECT_FALSE(iequals_ascii("abc", "abcd"));
  EXPECT_FALSE(iequals_ascii("\u00C9", "\u00E9"));
  EXPECT_EQ(trim_ascii(" \t\r\nx y\f\v "), "x y");
  EXPECT_EQ(trim_ascii(" \t "), "");
  EXPECT_EQ(trim_ascii("\u00A0x\u00A0"), "\u00A0x\u00A0");
  EXPECT_EQ(trim_white_space("\u00A0\u3000 x y\u2029\n"), "x y");
  EXPECT_EQ(trim_white_space("\u2003"), "");
  EXPECT_EQ(trim_white_space(" \u00A0word"), "word");  // ends in a letter: nothing to cut there
  EXPECT_EQ(trim_white_space("word\t"), "word");
  EXPECT_EQ(trim_white_space("\u00E9"), "\u00E9");
  EXPECT_EQ(trim_white_space(" "), "");
}

TEST(Text, UnicodeFacts) {
  EXPECT_EQ(to_lower_full("\u0130STANBUL"), "i\u0307stanbul");
  EXPECT_EQ(to_lower_full("bad \xff KEEP"), "bad \xff KEEP");  // invalid input unchanged
  EXPECT_TRUE(is_alphabetic(U'\u00e9'));
  EXPECT_FALSE(is_alphabetic(U'1'));
  EXPECT_TRUE(is_lowercase(U'\u00e9'));
  EXPECT_FALSE(is_lowercase(U'\u00c9'));
  EXPECT_TRUE(is_numeric(U'\u0663'));  // Arabic-Indic three
  EXPECT_TRUE(is_white_space(U'\u0085'));
  EXPECT_FALSE(is_white_space(U'\u200B'));  // zero width space is not White_Space
}

TEST(Text, ObjectReplacementRemoved) {
  EXPECT_EQ(remove_object_replacement("no marker"), "no marker");
  EXPECT_EQ(remove_object_replacement("\uFFFCa\uFFFC\uFFFCb\uFFFC"), "ab");
  EXPECT_EQ(remove_object_replacement("\uFFFC"), "");
}

}  // namespace
}  // namespace qm::platform
