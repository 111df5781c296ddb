/*
 * Compares graphemes() with the clusters listed in the Unicode break test file, then pins a few
 * emoji and accent sequences by hand.
 */
#include "qor/text/grapheme.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "qor/text/utf8.hpp"
#include "unicode_data.hpp"

namespace qor_text {
namespace {

// Each line of GraphemeBreakTest.txt is a sequence of code points with "÷"
// (break) or "×" (no break) between them; the clusters must be exactly the
// runs between the "÷" marks.
TEST(GraphemeConformance, EveryLineOfGraphemeBreakTest) {
  const auto lines = test::ucd_lines("auxiliary/GraphemeBreakTest.txt");
  ASSERT_FALSE(lines.empty());
  ASSERT_NE(lines[0].find("15.0.0"), std::string::npos);
  std::size_t checked = 0;
  for (const auto& raw : lines) {
    // The trailing comment is cut off first, so that its words and marks are not read as tokens.
    const std::string line = raw.substr(0, raw.find('#'));
    if (line.find("\xC3\xB7") == std::string::npos) continue;  // no ÷: not a test line
    std::vector<std::string> expected;
    std::string text;
    std::string current;
    std::istringstream in{line};
    for (std::string token; in >> token;) {
      if (token == "\xC3\xB7") {  // ÷
        // The opening mark finds current empty and adds nothing; the closing one adds the last
        // cluster. "÷ 0020 × 0308 ÷ 0020 ÷" gives two clusters, the first of three bytes.
        if (!current.empty()) expected.push_back(current);
        current.clear();
      } else if (token != "\xC3\x97") {  // ×
        append_utf8(current, static_cast<char32_t>(std::stoul(token, nullptr, 16)));
        append_utf8(text, static_cast<char32_t>(std::stoul(token, nullptr, 16)));
      }
    }
    const auto got = graphemes(text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), expected) << raw;
    ++checked;
  }
  // Without this the test would pass if no line were recognised.
  EXPECT_GT(checked, 600u);
}

TEST(Grapheme, KeepsEmojiSequencesAndAccentsWhole) {
  // Four emoji of 4 bytes joined by three U+200D of 3 bytes: 25 bytes that must stay one cluster.
  const std::string family =  // 👨‍👩‍👧‍👦
      "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
      "\xF0\x9F\x91\xA6";
  // Two regional indicators pair into one flag.
  const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";  // 🇩🇪
  const std::string accent = "e\xCC\x81";
  const std::string text = family + flag + accent + "x";
  const auto parts = graphemes(text);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0], family);
  EXPECT_EQ(parts[1], flag);
  EXPECT_EQ(parts[2], accent);
  EXPECT_EQ(parts[3], "x");
  EXPECT_EQ(grapheme_end(family, family.size()), family.size());
  EXPECT_TRUE(graphemes("").empty());
}

}  // namespace
}  // namespace qor_text
