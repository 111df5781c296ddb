/*
 * Tests decoding, repair, counting, encoding and cutting of UTF-8. Tables of byte strings cover
 * the ill-formed cases, and a round trip over all scalar values covers the well-formed ones.
 */
#include "qor/text/utf8.hpp"

#include <gtest/gtest.h>

#include "qor/testkit/text.hpp"

namespace qor_text {
namespace {

constexpr std::string_view R = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

using qor_testkit::repeat;

TEST(Utf8, IllFormedBytesBecomeOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string expected;
  };
  // In the first case F1 80 80, E1 80 and C2 are each a sequence cut short and give one U+FFFD
  // apiece. The lone 80 gives one more, and 80 BF gives two. Where the second byte is already out
  // of range, as in the surrogate ED A0 80, each byte is replaced on its own.
  const Case cases[] = {
      // The example of the Unicode Standard, section 3.9 (U+FFFD substitution).
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + repeat(R, 3) + "b" + std::string{R} + "c" + repeat(R, 2) + "d"},
      {"overlong slash", "\xC0\xAF", repeat(R, 2)},
      {"overlong three-byte", "\xE0\x80\xAF", repeat(R, 3)},
      {"surrogate", "\xED\xA0\x80", repeat(R, 3)},
      {"above U+10FFFF", "\xF4\x90\x80\x80", repeat(R, 4)},
      {"truncated at end", "x\xE2\x82", "x" + std::string{R}},
      {"lone continuation", "\x80", std::string{R}},
      {"invalid lead", "\xFF\xFE", repeat(R, 2)},
      {"well-formed kept", "\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"real U+FFFD kept", R, std::string{R}},
      {"NUL kept", std::string_view{"a\0b", 3}, std::string{"a\0b", 3}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.input), c.expected) << c.name;
    // Text is valid exactly when repair leaves it unchanged, so the table needs no separate
    // column.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected) << c.name;
    // Going through scalar values must repair the text in the same way as to_valid_utf8.
    EXPECT_EQ(from_scalars(to_scalars(c.input)), c.expected) << c.name;
  }
}

TEST(Utf8, CountsInScalarsUtf16UnitsAndBytes) {
  struct Case {
    std::string_view text;
    std::size_t scalars, utf16, bytes;
  };
  // UTF-16 needs two units above U+FFFF: two emoji and a joiner are 3 scalars but 2 + 1 + 2 = 5
  // units.
  const Case cases[] = {
      {"", 0, 0, 0},
      {"abc", 3, 3, 3},
      {"\xC3\xA9", 1, 1, 2},                                       // é
      {"e\xCC\x81", 2, 2, 3},                                      // e + combining acute
      {"\xE2\x82\xAC", 1, 1, 3},                                   // €
      {"\xF0\x9F\x98\x80", 1, 2, 4},                               // 😀 outside the BMP
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", 3, 5, 11},  // 👨‍👩
      {"\xF0\x9F", 1, 1, 2},                                       // truncated: one U+FFFD
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_scalars(c.text), c.scalars) << c.text;
    EXPECT_EQ(count_utf16(c.text), c.utf16) << c.text;
    // Checks the literals of the table themselves, not the library.
    EXPECT_EQ(c.text.size(), c.bytes) << c.text;
  }
}

TEST(Utf8, EncodesEveryScalarAndBackAndReplacesNonScalars) {
  std::u32string all;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    // Surrogates are left out because they would come back as U+FFFD and break the comparison.
    if (c < 0xD800 || c > 0xDFFF) all.push_back(c);
  }
  const std::string utf8 = from_scalars(all);
  EXPECT_TRUE(is_valid_utf8(utf8));
  EXPECT_EQ(to_scalars(utf8), all);

  std::string out;
  // The first surrogate and the first value past U+10FFFF stand for the two kinds of non-scalar.
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, repeat(R, 2));
}

TEST(Utf8, FirstScalarsCutsBetweenScalarValues) {
  // The second scalar takes two bytes, so the cut falls after byte 3.
  EXPECT_EQ(first_scalars("h\xC3\xA9llo", 2), "h\xC3\xA9");
  EXPECT_EQ(first_scalars("ab", 5), "ab");
  EXPECT_EQ(first_scalars("ab", 0), "");
}

}  // namespace
}  // namespace qor_text
