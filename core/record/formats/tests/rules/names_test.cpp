/*
 * Pins the rules for names, makes and album IDs by feeding fixed inputs to the checking functions
 * and comparing whole results or exact refusal texts. The length cases sit on both sides of a
 * limit, such as 64 and 65, so a limit that moves by one shows up. Multi-byte input tells a count
 * of characters from a count of bytes. The tests share no state and need no order.
 */
#include "qor/record/formats/rules/names.hpp"

#include <gtest/gtest.h>

#include "qor/testkit/text.hpp"

namespace qor_record::rules {
namespace {

using qor_testkit::repeat;

// Trimming works on the ends alone: the tab in "a\tb" and the double space in "MiXeD  Case!" stay,
// and so does letter case. Text of nothing but white space becomes an empty string, not a failure.
TEST(CleanName, ComposesAndTrimsWhiteSpaceOnly) {
  struct Case {
    std::string_view input, expected;
  };
  const Case cases[] = {
      {"  word  ", "word"},
      {"e\xCC\x81", "\xC3\xA9"},             // e + U+0301 -> é
      {"a\tb", "a\tb"},                      // inner tab stays
      {"\xE3\x80\x80Mum\xC2\xA0\n", "Mum"},  // ideographic space, NBSP, line feed
      {"   ", ""},
      {"", ""},
      {"\x01x\x01", "\x01x\x01"},  // control characters are not white space
      {"MiXeD  Case!", "MiXeD  Case!"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.input), c.expected) << c.input;
}

TEST(CleanMake, DropsControlsCutsTo64AndTrims) {
  EXPECT_EQ(clean_make(repeat("a", 70)), repeat("a", 64));
  // U+0080 and U+009F are controls too, each two bytes in UTF-8. When nothing is left the result
  // is no value rather than an empty string.
  EXPECT_EQ(clean_make("\x01\x1F\x7F\xC2\x80\xC2\x9F"), std::nullopt);
  EXPECT_EQ(clean_make("  Ca\nnon \t"), "Canon");
  EXPECT_EQ(clean_make("   "), std::nullopt);
  // 63 letters, a space, then more: the cut leaves a space at the end, trimmed.
  EXPECT_EQ(clean_make(repeat("b", 63) + " tail"), repeat("b", 63));
  // Counted in characters, not bytes.
  EXPECT_EQ(clean_make(repeat("\xC3\xA9", 70)), repeat("\xC3\xA9", 64));
}

TEST(MakeIsValid, RefusesControlsEvenWhereCleaningWouldDropThem) {
  EXPECT_TRUE(make_is_valid("Canon"));
  EXPECT_TRUE(make_is_valid(repeat("a", 64)));
  // The outer spaces do not count: 68 bytes come in and 64 letters are measured.
  EXPECT_TRUE(make_is_valid("  " + repeat("a", 64) + "  "));
  // No cut here: clean_make would shorten 65 letters to 64, the check refuses them.
  EXPECT_FALSE(make_is_valid(repeat("a", 65)));
  EXPECT_FALSE(make_is_valid("Can\non"));
  EXPECT_FALSE(make_is_valid("Canon\xC2\x85"));  // U+0085
  EXPECT_FALSE(make_is_valid("   "));
  EXPECT_FALSE(make_is_valid(""));
}

TEST(CheckNameLen, CountsCharactersOfTheCleanedText) {
  EXPECT_TRUE(check_name_len(repeat("x", 100), 100, "name"));
  EXPECT_TRUE(check_name_len("  " + repeat("x", 100) + "  ", 100, "name"));
  // Each character takes four bytes, so 400 bytes still count as 100.
  EXPECT_TRUE(check_name_len(repeat("\xF0\x9F\x98\x80", 100), 100, "name"));
  EXPECT_EQ(check_name_len(repeat("x", 101), 100, "name").error(),
            "name: 101 characters, allowed 1 to 100");
  EXPECT_EQ(check_name_len("   ", 100, "name").error(), "name: 0 characters, allowed 1 to 100");
  EXPECT_EQ(check_name_len("", 40, "folder").error(), "folder: 0 characters, allowed 1 to 40");
  // 100 decomposed letters compose to 100 characters.
  EXPECT_TRUE(check_name_len(repeat("e\xCC\x81", 100), 100, "name"));
}

TEST(CheckAlbumId, AsciiPrefixedAndAtMost128Bytes) {
  const std::string refusal = R"(album ID: 1 to 128 ASCII bytes starting with "alb:")";
  EXPECT_EQ(refusal.size(), 51u);
  EXPECT_TRUE(check_album_id("alb:"));
  EXPECT_TRUE(check_album_id("alb:2024-rome"));
  // The prefix takes 4 bytes, so 124 more make exactly 128; the 125 below make 129.
  EXPECT_TRUE(check_album_id("alb:" + repeat("x", 124)));
  // The prefix is matched by case and at the very first byte: the leading space in " alb:x" is not
  // trimmed away.
  for (const std::string& bad :
       {std::string{"alb"}, std::string{"ALB:x"}, std::string{""}, "alb:" + repeat("x", 125),
        std::string{"alb:caf\xC3\xA9"}, std::string{" alb:x"}}) {
    ASSERT_FALSE(check_album_id(bad)) << bad;
    EXPECT_EQ(check_album_id(bad).error(), refusal) << bad;
  }
}

}  // namespace
}  // namespace qor_record::rules
