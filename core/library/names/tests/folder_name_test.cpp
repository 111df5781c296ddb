/*
 * Pins the exact results of the folder name functions. The single steps come first (replacing,
 * trimming, reserved names, shortening), then `clean`, which gives their combined effect, then the
 * numbered forms of `with_suffix` and `first_free`. Inputs are UTF-8 written as byte escapes,
 * while the length limits count UTF-16 units.
 */
#include <gtest/gtest.h>

#include "qor/library/names/names.hpp"
#include "qor/testkit/text.hpp"
#include "qor/text/utf8.hpp"

namespace qor_library::names {
namespace {

using qor_testkit::repeat;

TEST(NameSteps, ReplaceTrimAndFixReserved) {
  // One underscore per character, not per byte: the two bytes of U+009F give a single one. U+00A0,
  // the next code point after the control range, stays.
  EXPECT_EQ(replace_forbidden("a\"b*c/d:e<f>g?h\\i|j\x01k\xC2\x9F l\xC2\xA0m"),
            "a_b_c_d_e_f_g_h_i_j_k_ l\xC2\xA0m");
  struct Case {
    std::string_view input, expected;
  };
  // Leading spaces go before leading dots are looked at, so " .x" gives "_x". Trailing dots go
  // before leading ones are replaced, or "..." would become underscores.
  const Case trims[] = {
      {"  name  ", "name"}, {"name. . ", "name"}, {"..x", "__x"},  {" .x", "_x"},
      {"...", ""},          {"a..b", "a..b"},     {"\tx ", "\tx"}, {"", ""},
  };
  for (const auto& c : trims) EXPECT_EQ(trim_ends(c.input), c.expected) << c.input;
  // The part before the first dot decides, and the underscore goes there. A superscript three
  // counts as a digit; U+00B4 does not.
  const Case reserved[] = {
      {"con.txt", "con_.txt"}, {"COM1", "COM1_"},        {"lpt9.x.y", "lpt9_.x.y"},
      {"Nul", "Nul_"},         {"COM0", "COM0_"},        {"LPT\xC2\xB3", "LPT\xC2\xB3_"},
      {"COM", "COM"},          {"LPT", "LPT"},           {"COM10", "COM10"},
      {"console", "console"},  {"aux_.txt", "aux_.txt"}, {"COM\xC2\xB4", "COM\xC2\xB4"},
  };
  for (const auto& c : reserved) EXPECT_EQ(fix_reserved(c.input), c.expected) << c.input;
}

TEST(NameSteps, ShortenStopsAtTheFirstClusterOverEitherLimit) {
  const std::string grin = "\xF0\x9F\x98\x80";
  EXPECT_EQ(shorten(repeat(grin, 150), 100, 255), repeat(grin, 50));
  // The 51st emoji would need 102 units, so one unit stays unused rather than splitting a pair.
  EXPECT_EQ(shorten(repeat(grin, 150), 101, 255), repeat(grin, 50));
  EXPECT_EQ(shorten(repeat(grin, 150), 1000, 255), repeat(grin, 63));  // 252 bytes
  // Later, shorter clusters are not considered.
  EXPECT_EQ(shorten("ab" + grin + "c", 3, 255), "ab");
  EXPECT_EQ(shorten("abc", 0, 255), "");
}

TEST(FolderName, CleanFollowsTheExamples) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  const Case cases[] = {
      {"COM1", "COM1_"},
      {"LPT\xC2\xB9.log", "LPT\xC2\xB9_.log"},
      {"COM", "COM"},
      {"..", "Fallback"},
      {"  ", "Fallback"},
      {"Mum's: photos?", "Mum's_ photos_"},
      {"A\xCC\x8A"
       "sa",
       "\xC3\x85sa"},  // composed to NFC
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.input, 40, "Fallback"), c.expected) << c.input;

  // The cut lands before trailing dots and spaces, which are then trimmed.
  EXPECT_EQ(clean(repeat("a", 38) + " .bbb", 40, "x"), repeat("a", 38));
  EXPECT_EQ(album_folder_name(repeat("z", 100)), repeat("z", 80));
  EXPECT_EQ(album_folder_name("..."), "Album");
  EXPECT_EQ(device_folder_name(repeat("z", 100)), repeat("z", 40));
  EXPECT_EQ(device_folder_name(""), "Device");
}

TEST(FolderName, WithSuffixLeavesRoomAndClosesParentheses) {
  EXPECT_EQ(with_suffix("Mum", 2, 40), "Mum (2)");
  EXPECT_EQ(with_suffix("Mum", 1, 40), "Mum");
  EXPECT_EQ(with_suffix("Mum", 0, 40), "Mum");
  // " (12)" takes 5 of the 40 units, leaving 35 for the name.
  EXPECT_EQ(with_suffix(repeat("n", 40), 12, 40), repeat("n", 35) + " (12)");
  EXPECT_EQ(with_suffix("Trip (Rome", 2, 40), "Trip (2)");
  EXPECT_EQ(with_suffix("Trip (Rome)", 2, 40), "Trip (Rome) (2)");
  // The cut itself may open a group: 'Trip (Rome)' cut to 9 units.
  EXPECT_EQ(with_suffix("Trip (Rome)", 2, 13), "Trip (2)");
  // The suffix stays whole even when its 4 units exceed the limit of 3.
  EXPECT_EQ(with_suffix("abc", 2, 3), " (2)");  // no room left for the name
}

TEST(FolderName, FirstFreeTriesExactly9999Candidates) {
  EXPECT_EQ(first_free("Mum", 40, [](std::string_view n) { return n != "Mum"; }), "Mum (2)");
  std::size_t tries = 0;
  std::string last;
  const auto none = first_free(repeat("n", 40), 40, [&](std::string_view n) {
    ++tries;
    last = n;
    EXPECT_LE(qor_text::count_utf16(n), 40u);
    return false;
  });
  EXPECT_EQ(none, std::nullopt);
  EXPECT_EQ(tries, 9999u);
  // The plain name is candidate 1, so the 9999th carries that number; its 7-unit suffix leaves 33.
  EXPECT_EQ(last, repeat("n", 33) + " (9999)");
}

}  // namespace
}  // namespace qor_library::names
