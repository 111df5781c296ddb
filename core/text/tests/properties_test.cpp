/*
 * Compares the property functions with sets read from the Unicode character database, one scalar
 * value at a time, and checks trimming on short strings. The sets come from the helpers in
 * qor_text::test and are indexed by code point.
 */
#include "qor/text/properties.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <utf8proc.h>

#include "unicode_data.hpp"

namespace qor_text {
namespace {

// set must have an entry for each code point up to U+10FFFF, as it is indexed without a check.
// Differences are collected and compared once, so a failure prints a list.
void expect_matches(bool (*fn)(char32_t), const std::vector<bool>& set, std::string_view name) {
  std::vector<std::string> bad;
  for (char32_t c : test::all_scalars()) {
    // At most 20 are kept, so a wholly wrong table still gives a readable message.
    if (fn(c) != set[c] && bad.size() < 20)
      bad.push_back(fmt::format("U+{:04X}", static_cast<unsigned>(c)));
  }
  EXPECT_EQ(bad, std::vector<std::string>{}) << name;
}

// The generated tables and utf8proc must describe the same Unicode version.
TEST(PropertiesConformance, PinnedToOneUnicodeVersion) {
  EXPECT_EQ(unicode_version(), "15.0.0");
  EXPECT_STREQ(utf8proc_unicode_version(), "15.0.0");
}

TEST(PropertiesConformance, TablesMatchTheCharacterDatabase) {
  expect_matches(is_white_space, test::property_set("PropList.txt", "White_Space"), "White_Space");
  expect_matches(is_alphabetic, test::property_set("DerivedCoreProperties.txt", "Alphabetic"),
                 "Alphabetic");
  expect_matches(is_cased, test::property_set("DerivedCoreProperties.txt", "Cased"), "Cased");
  expect_matches(is_case_ignorable,
                 test::property_set("DerivedCoreProperties.txt", "Case_Ignorable"),
                 "Case_Ignorable");
}

TEST(PropertiesConformance, NumericIsTheThreeNumberCategories) {
  // Built from the general category, the third field of UnicodeData.txt, as the source is_numeric
  // is checked against.
  std::vector<bool> numeric(0x110000, false);
  for (const auto& line : test::ucd_lines("UnicodeData.txt")) {
    const auto f = test::fields(line);
    if (f.size() < 3 || (f[2] != "Nd" && f[2] != "Nl" && f[2] != "No")) continue;
    // Large blocks appear in this file only as a First and a Last line. The line below marks
    // single code points, so it would miss everything between them.
    ASSERT_EQ(f[1].find("First>"), std::string::npos) << "ranges of numbers are not expected";
    numeric[test::parse_scalars(f[0]).at(0)] = true;
  }
  expect_matches(is_numeric, numeric, "numeric");
  // The first value past the end, which expect_matches does not reach.
  EXPECT_FALSE(is_numeric(0x110000));
}

TEST(Properties, TrimWhiteSpaceRemovesEveryWhiteSpaceCharacterAtBothEnds) {
  struct Case {
    std::string_view input, expected;
  };
  // White space inside the text must survive, and text of nothing but white space must become
  // empty.
  const Case cases[] = {
      {"  word  ", "word"},
      {"\t\n\v\f\r word \xC2\x85", "word"},            // U+0085 NEXT LINE
      {"\xC2\xA0\xE3\x80\x80x y\xE2\x80\xA9", "x y"},  // NBSP, ideographic space, U+2029
      {"\xE2\x80\x8Bx\xE2\x80\x8B",
       "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero-width space is not White_Space
      {"   ", ""},
      {"", ""},
      {"a\tb", "a\tb"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace qor_text
