#include "parse/attributed_body.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "parse/fixtures.h"
#include "support/test_env.h"

namespace qm::parse {
namespace {
using test::bytes_of;
using test::LenForm;
using test::typedstream;

std::vector<std::uint8_t> real_sample(const std::string& name) {
  std::ifstream f(qm::test::realdata_dir() / "attributed-body" / name, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(AttributedBody, RealSamplesFromPhones) {
  QM_SKIP_WITHOUT_FOLDER(qm::test::realdata_dir() / "attributed-body");
  struct Case {
    const char* file;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"AttributedBodyTextOnly", "Noter test"},
      {"AttributedBodyTextOnly2", "Test 3"},
      {"WeirdText",
       "\xF0\x9D\x96\x8D\xF0\x9D\x96\x8A\xF0\x9D\x96\x91\xF0\x9D\x96\x91\xF0\x9D\x96\x94 "
       "\xF0\x9D\x96\x9C\xF0\x9D\x96\x94\xF0\x9D\x96\x97\xF0\x9D\x96\x91\xF0\x9D\x96\x89"},
      {"URL", "https://github.com/ReagentX/Logria"},
      // The object replacement characters go; the inner space before the last one stays.
      {"MultiPart", "test 1test 2 test 3"},
      // Declares a string of 157 bytes but ends before them: the text that is there is
      // the message.
      {"ExtraData", "This is parsing"},
      // A blank archive holds no text, and nothing the fallback accepts either.
      {"Blank", std::nullopt},
  };
  std::set<std::string> covered;
  for (const auto& c : cases) {
    auto blob = real_sample(c.file);
    ASSERT_FALSE(blob.empty()) << c.file << " missing under " << qm::test::realdata_dir();
    EXPECT_EQ(decode(blob), c.text) << c.file;
    if (c.text) {
      EXPECT_EQ(decode_typedstream(blob), c.text) << c.file << " on the strict path";
    }
    covered.insert(c.file);
  }
  // Every sample in the folder has its case above.
  for (const auto& e :
       std::filesystem::directory_iterator(qm::test::realdata_dir() / "attributed-body"))
    EXPECT_TRUE(covered.count(e.path().filename().string())) << e.path() << " has no expected text";
}

TEST(AttributedBody, StrictPathLengthForms) {
  std::string t300(300, 'a');
  for (std::size_t i = 10; i < t300.size(); i += 11) t300[i] = ' ';
  struct Case {
    std::string text;
    LenForm form;
  };
  const Case cases[] = {
      {"hello there", LenForm::Byte},
      {std::string(127, 'x'), LenForm::Byte},
      {t300, LenForm::Two},
      {"four byte form", LenForm::Four},
      {"line one\nline two", LenForm::Byte},  // inner line break kept on the strict path
  };
  for (const auto& c : cases) {
    auto blob = typedstream(c.text, c.form);
    EXPECT_EQ(decode_typedstream(blob), c.text);
    EXPECT_EQ(decode(blob), c.text);
  }
  // 0x81 0x2C 0x01 reads a text of 300 bytes.
  auto blob = typedstream(t300, LenForm::Two);
  auto plus = std::find(blob.begin() + 20, blob.end(), std::uint8_t{'+'});
  ASSERT_NE(plus, blob.end());
  EXPECT_EQ(plus[1], 0x81);
  EXPECT_EQ(plus[2], 0x2C);
  EXPECT_EQ(plus[3], 0x01);
}

TEST(AttributedBody, StrictPathCleansAndFallsThrough) {
  // U+FFFC removed and the ends trimmed.
  EXPECT_EQ(decode(typedstream("\xEF\xBF\xBC  hi there \xEF\xBF\xBC")), "hi there");
  // Only U+FFFC and spaces: the strict path gives nothing and the fallback is tried.
  auto only_obj = typedstream("\xEF\xBF\xBC \xEF\xBF\xBC");
  EXPECT_EQ(decode_typedstream(only_obj), std::nullopt);
  // Invalid UTF-8 inside the archived string falls to the fallback.
  EXPECT_EQ(decode_typedstream(typedstream("bad \xFF byte")), std::nullopt);
  // A length that runs past the end of the blob: the text present is kept, up to the
  // archive's own bytes or the end.
  auto cut = typedstream("long enough text");
  cut.resize(cut.size() - 30);
  EXPECT_EQ(decode_typedstream(cut), "long enough");
  auto overlong = typedstream("hello there");
  overlong[overlong.size() - 25 - 11 - 1] = 0x7F;  // declares 127 bytes, followed by the tail
  EXPECT_EQ(decode_typedstream(overlong), "hello there");
  auto control = typedstream("hi you\x01zz");  // a control character ends the text too
  control[control.size() - 25 - 9 - 1] = 0x7F;
  EXPECT_EQ(decode_typedstream(control), "hi you");
  // Nothing but archive bytes after an overlong length: no text on the strict path.
  auto empty = typedstream("");
  empty[empty.size() - 25 - 1] = 0x20;
  EXPECT_EQ(decode_typedstream(empty), std::nullopt);
  // No "streamtyped": never the strict path, but the fallback still finds text.
  auto plain = bytes_of(std::string("\x00\x11", 2) + "hello, my friend!" + std::string("\x00", 1));
  EXPECT_EQ(decode_typedstream(plain), std::nullopt);
  EXPECT_EQ(decode(plain), "hello, my friend!");
}

TEST(AttributedBody, TruncatedLengthBytesNeverReadPastTheEnd) {
  using namespace std::string_view_literals;
  for (auto tail : {"+"sv, "+\x81"sv, "+\x81\x05"sv, "+\x82\x01\x00\x00"sv, "+\x90"sv}) {
    std::string s = std::string("streamtypedNSString") + std::string(tail);
    auto blob = bytes_of(s);
    EXPECT_EQ(decode_typedstream(blob), std::nullopt) << s;
    (void)decode(blob);
  }
}

TEST(AttributedBody, FallbackChoosesAndRejects) {
  auto lp = [](const std::string& s) { return std::string(1, static_cast<char>(s.size())) + s; };
  struct Case {
    const char* what;
    std::string blob;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"whitespace runs collapse", lp("hi   there\t\tfriend"), "hi there friend"},
      {"single word best gives none",
       lp("Supercalifragilisticexpialidocious!Indeed,yes") + lp("a b"), std::nullopt},
      {"imTranscodedImage rejected in any case", lp("see IMTRANSCODEDimage now"), std::nullopt},
      {"too few letters", lp("!! ?? .. ,, a"), std::nullopt},
      {"marker texts score -1", lp("NSString is here"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_fallback(bytes_of(c.blob)), c.want) << c.what;

  // Equal best scores: the later candidate wins.
  std::string tie = lp("abc def") + lp("xyz uvw");
  EXPECT_EQ(score_candidate("abc def"), score_candidate("xyz uvw"));
  EXPECT_EQ(decode_fallback(bytes_of(tie)), "xyz uvw");

  // A candidate longer than 250 bytes is never found by the fallback.
  std::string long_text(260, 'w');
  for (std::size_t i = 5; i < long_text.size(); i += 6) long_text[i] = ' ';
  std::string blob = std::string("\xFF", 1) + long_text;
  auto got = decode_fallback(bytes_of(blob));
  ASSERT_TRUE(got.has_value());  // a shorter piece of it, read from a byte inside
  EXPECT_LT(got->size(), 251u);
}

TEST(AttributedBody, TinyBlobsGiveNothing) {
  for (std::size_t n = 0; n < 3; ++n)
    EXPECT_EQ(decode(std::vector<std::uint8_t>(n, 'a')), std::nullopt) << n;
}

TEST(AttributedBody, CandidateScores) {
  struct Case {
    std::string text;
    std::int32_t score;
  };
  const Case cases[] = {
      {"hello there, how are you", 24 + 20 + 10 + 15},  // 24 bytes, 4 spaces, comma, lower case
      {"ABCDEFG", 7 - 20},
      {"ABCDEFg", 7 + 15 - 20},
      {"@handle here", 12 + 5 + 15 - 10},
      {std::string(60, 'Z') + " ", 50 + 5},
      {"$classname", -1},
      {"__kIMMessagePartAttributeName", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(score_candidate(c.text), c.score) << c.text;
}

}  // namespace
}  // namespace qm::parse
