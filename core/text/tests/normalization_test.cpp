/*
 * Runs nfc and nfkd over the Unicode normalization test file, then over small examples, some
 * ill-formed.
 */
#include "qor/text/normalize.hpp"

#include <gtest/gtest.h>

#include "unicode_data.hpp"

namespace qor_text {
namespace {

using test::fields;
using test::parse_utf8;

// Every line of NormalizationTest.txt: c2 == NFC(c1) == NFC(c2) == NFC(c3),
// c4 == NFC(c4) == NFC(c5), and c5 == NFKD of every column.
TEST(NormalizationConformance, EveryLineOfNormalizationTest) {
  const auto lines = test::ucd_lines("NormalizationTest.txt.bz2");
  ASSERT_FALSE(lines.empty());
  // The file's first line names its version, so data of another version stops the test here.
  ASSERT_NE(lines[0].find("15.0.0"), std::string::npos) << lines[0];
  std::size_t checked = 0;
  for (const auto& line : lines) {
    // These lines head the parts of the file and hold no test data.
    if (line.starts_with("@")) continue;
    const auto f = fields(line);
    if (f.size() < 5) continue;
    std::string c[5];
    // Columns c1 to c5 of the file are c[0] to c[4] here.
    for (int i = 0; i < 5; ++i) c[i] = parse_utf8(f[i]);
    EXPECT_EQ(nfc(c[0]), c[1]) << line;
    EXPECT_EQ(nfc(c[1]), c[1]) << line;
    EXPECT_EQ(nfc(c[2]), c[1]) << line;
    EXPECT_EQ(nfc(c[3]), c[3]) << line;
    EXPECT_EQ(nfc(c[4]), c[3]) << line;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(nfkd(c[i]), c[4]) << line;
    ++checked;
  }
  EXPECT_GT(checked, 19000u);
}

TEST(Normalization, ComposesHangulAndKeepsAscii) {
  EXPECT_EQ(nfc("e\xCC\x81"), "\xC3\xA9");                     // e + U+0301 -> é
  // U+1100 and U+1161 compose to the syllable U+AC00.
  EXPECT_EQ(nfc("\xE1\x84\x80\xE1\x85\xA1"), "\xEA\xB0\x80");  // ᄀ + ᅡ -> 가
  EXPECT_EQ(nfc("plain ascii"), "plain ascii");
  EXPECT_EQ(nfkd("\xEF\xBC\xA1\xEF\xBD\x82"), "Ab");  // full-width Ａｂ
}

TEST(Normalization, IllFormedInputIsReplacedNotRefused) {
  // The bad byte becomes U+FFFD after the accent has composed with "e", and does not disturb it.
  EXPECT_EQ(nfc("e\xCC\x81\xFF"), "\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(nfkd("\xC0"), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace qor_text
