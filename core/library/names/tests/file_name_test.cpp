/*
 * Tests how file names are split, cleaned, cut and numbered, and how a stored name gets its
 * extension. Tables and boundary cases fix exact results, while a randomised test checks the
 * promises of FileName on mixed input. Lengths matter twice here, in UTF-16 units per part and in
 * UTF-8 bytes for the whole name, so the inputs are chosen to reach one limit or the other.
 */
#include <random>

#include <gtest/gtest.h>

#include "qor/library/names/names.hpp"
#include "qor/testkit/text.hpp"
#include "qor/text/utf8.hpp"

namespace qor_library::names {
namespace {

using qor_text::count_utf16;

using qor_testkit::repeat;

constexpr std::string_view grin = "\xF0\x9F\x98\x80";  // 😀, two UTF-16 units
// Four emoji of two units and three joiners of one make the 11 units; in UTF-8 they take 4 * 4 + 3
// * 3 = 25 bytes.
constexpr std::string_view family =  // 👨‍👩‍👧‍👦, 11 units, one cluster
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7\xE2\x80\x8D"
    "\xF0\x9F\x91\xA6";

TEST(FileNameClean, ExamplesSplitCleanAndFixNames) {
  struct Case {
    std::string_view input;
    std::string stem;
    std::optional<std::string> ext;
  };
  // "..." is trimmed to nothing and so falls back to "file". In "a . jpg" the split at the dot
  // leaves a space on each side, which is why both parts are trimmed again after it.
  const Case cases[] = {
      {".jpg", "_jpg", std::nullopt},
      {"photo.", "photo", std::nullopt},
      {"a . jpg", "a", "jpg"},
      {"", "file", std::nullopt},
      {"...", "file", std::nullopt},
      {"aux.txt", "aux_", "txt"},
      {"con.tar.gz", "con_.tar", "gz"},
      {"a:b/c?.JPG", "a_b_c_", "JPG"},
      {"IMG_0001.HEIC", "IMG_0001", "HEIC"},
      {"e\xCC\x81t\xC3\xA9.jpg", "\xC3\xA9t\xC3\xA9", "jpg"},  // decomposed comes out composed
      {"  ..hidden  ", "__hidden", std::nullopt},
      {"tab\there\x7F.png", "tab_here_", "png"},
      {"name.\xF0\x9F\x98\x80", "name", "\xF0\x9F\x98\x80"},
      {"LPT\xC2\xB9.log", "LPT\xC2\xB9_", "log"},
  };
  for (const auto& c : cases) {
    const FileName got = FileName::clean(c.input);
    EXPECT_EQ(got.stem, c.stem) << c.input;
    EXPECT_EQ(got.ext, c.ext) << c.input;
  }
}

TEST(FileNameClean, CutsOnlyBetweenWholeGraphemeClusters) {
  // 150 emoji of two units each: 50 fit in the stem's 100 units.
  EXPECT_EQ(FileName::clean(repeat(grin, 150) + ".jpg").stem, repeat(grin, 50));
  // Families of 11 units: 9 fit (99 units); the tenth is not split.
  EXPECT_EQ(FileName::clean(repeat(family, 20)).stem, repeat(family, 9));
  // After the first cluster that does not fit, nothing shorter is appended.
  EXPECT_EQ(FileName::clean(repeat("a", 98) + std::string{family} + "b").stem, repeat("a", 98));

  // An extension is cut to 16 units; one whose first cluster alone is longer
  // (a letter with 17 combining accents, the first composing with it) is
  // dropped with its dot.
  EXPECT_EQ(FileName::clean("x." + repeat("e", 20)).ext, repeat("e", 16));
  // NFC merges the "a" with the first accent, leaving one letter and 16 accents: 17 units in a
  // single cluster, one more than an extension may have.
  const std::string long_cluster = "a" + repeat("\xCC\x81", 17);
  const FileName no_ext = FileName::clean("x." + long_cluster);
  EXPECT_EQ(no_ext.stem, "x");
  EXPECT_EQ(no_ext.ext, std::nullopt);

  // Three-byte characters reach the byte limit before the unit limit.
  const FileName euros = FileName::clean(repeat("\xE2\x82\xAC", 100) + ".jpg");
  // The stem may take 255 - 1 - 3 = 251 bytes; an 84th character would bring it to 252.
  EXPECT_EQ(euros.stem, repeat("\xE2\x82\xAC", 83));  // 249 bytes + ".jpg" = 253
}

TEST(FileNameSuffix, NumbersStemBeforeTheExtensionWithinLimits) {
  const FileName heic = FileName::clean("IMG_0001.HEIC");
  // 0 and 1 both mean the plain name, so the first number ever shown is 2.
  EXPECT_EQ(heic.with_suffix(0), "IMG_0001.HEIC");
  EXPECT_EQ(heic.with_suffix(1), "IMG_0001.HEIC");
  EXPECT_EQ(heic.with_suffix(2), "IMG_0001 (2).HEIC");
  EXPECT_EQ(FileName::clean("notes").with_suffix(3), "notes (3)");

  // A full stem gives up room for the number; parentheses are not balanced.
  const FileName full = FileName::clean(repeat("x", 95) + "(abc.jpg");
  // The stem has 99 units and " (9999)" needs 7 of the 100, so 93 are kept and the cut falls
  // before the "(".
  EXPECT_EQ(full.with_suffix(9999), repeat("x", 93) + " (9999).jpg");
  // The stem is first cut to 100 units, which leaves a space at its end that is trimmed away.
  // Numbering then keeps 100 - 5 = 95 units.
  EXPECT_EQ(FileName::clean(repeat("x", 99) + " (y").with_suffix(12), repeat("x", 95) + " (12)");
}

TEST(FileNameSuffix, FirstFreeTriesUpTo9999Names) {
  const FileName name = FileName::clean("IMG_1.jpg");
  // Answers as IsFree does, with true for a free name: only the plain name and number 2 are
  // refused.
  const auto taken = [](std::string_view n) { return n != "IMG_1.jpg" && n != "IMG_1 (2).jpg"; };
  EXPECT_EQ(name.first_free(taken), "IMG_1 (3).jpg");

  std::size_t tries = 0;
  std::string last;
  const auto none = name.first_free([&](std::string_view n) {
    ++tries;
    last = n;
    return false;
  });
  EXPECT_EQ(none, std::nullopt);
  // The plain name is the first try and the numbers 2 to 9999 are the other 9998.
  EXPECT_EQ(tries, 9999u);
  EXPECT_EQ(last, "IMG_1 (9999).jpg");
}

// Whatever goes in, the name that comes out keeps every promise of
// `FileName`, also once numbered.
TEST(FileNameClean, EveryResultKeepsTheInvariants) {
  // The pieces are meant to interact once joined: a lone accent attaches to whatever comes before
  // it, dots and spaces gather at the ends, "con" may end up alone before a dot, and 0xFF is never
  // valid UTF-8.
  const std::string_view pieces[] = {".",
                                     " ",
                                     "..",
                                     "a",
                                     "Z",
                                     "con",
                                     "COM1",
                                     "\xC3\xA9",
                                     "e\xCC\x81",
                                     "\xE2\x82\xAC",
                                     "\xE4\xB8\xAD",
                                     grin,
                                     family,
                                     "\"",
                                     "*",
                                     "/",
                                     ":",
                                     "<",
                                     ">",
                                     "?",
                                     "\\",
                                     "|",
                                     "\t",
                                     "\x7F",
                                     "\xC2\x85",
                                     "\xE3\x80\x80",
                                     "\xFF",
                                     "(",
                                     ")",
                                     "jpg",
                                     "\xCC\x81"};
  // The fixed seed repeats the same inputs on each run with a given standard library, so a failure
  // can be reproduced.
  std::mt19937 rng{20261213};
  std::uniform_int_distribution<std::size_t> pick{0, std::size(pieces) - 1};
  std::uniform_int_distribution<int> length{0, 120};
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    // Up to 120 pieces of at most 25 bytes give inputs of up to 3000 bytes, far beyond both
    // limits; a length of 0 gives the empty input.
    for (int i = length(rng); i > 0; --i) input += pieces[pick(rng)];
    const FileName n = FileName::clean(input);
    ASSERT_FALSE(n.stem.empty()) << input;
    EXPECT_FALSE(n.stem.starts_with('.')) << input;
    EXPECT_FALSE(n.stem.ends_with('.') || n.stem.ends_with(' ')) << input;
    EXPECT_LE(count_utf16(n.stem), max_stem_units) << input;
    EXPECT_TRUE(qor_text::is_valid_utf8(n.stem)) << input;
    if (n.ext) {
      EXPECT_FALSE(n.ext->empty()) << input;
      EXPECT_LE(count_utf16(*n.ext), max_ext_units) << input;
    }
    // The last value is the largest a 32-bit number can hold. Its suffix takes 13 bytes, the most
    // room a number can ask of the stem.
    for (std::uint32_t k : {1u, 2u, 9999u, 4294967295u}) {
      const std::string whole = n.with_suffix(k);
      EXPECT_LE(whole.size(), max_name_bytes) << input;
      EXPECT_EQ(replace_forbidden(whole), whole) << input;
      // A numbered name has to be clean in its own right: if its stem were too long or ended
      // badly, this second clean would change it.
      EXPECT_EQ(FileName::clean(whole).text(), whole) << input << " numbered " << k;
    }
  }
}

TEST(StoredName, AddsTheContentExtensionOnlyWhenTheNameHasNone) {
  // 8 + 56 = 64 characters, of which only the first 8 may appear in a name; the zeros would show
  // if more were taken.
  const std::string hash = "3fa09c1e" + repeat("0", 56);
  struct Case {
    std::string_view offered;
    std::optional<std::string_view> content_ext;
    std::string_view expected;
  };
  // In "photo." the dot is at index 5 and nothing follows it, so it does not count as an extension
  // and ".jpg" is appended after it. The doubled dot and the "/" stay, since stored_name does no
  // cleaning.
  const Case cases[] = {
      {"IMG_1", "jpeg", "IMG_1.jpg"},
      {"IMG_1.HEIC", "jpg", "IMG_1.HEIC"},
      {"IMG_1", std::nullopt, "IMG_1"},
      {"IMG_1", "png", "IMG_1.png"},
      {"Unnamed", "jpeg", "Unnamed 3fa09c1e.jpg"},
      {"Unnamed", std::nullopt, "Unnamed 3fa09c1e"},
      {".profile", "jpg", ".profile.jpg"},        // a leading dot is no extension
      {"photo.", "jpg", "photo..jpg"},            // nor is an empty one
      {"dir.v2/IMG", "heic", "dir.v2/IMG.heic"},  // judged after the last "/"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stored_name(c.offered, hash, c.content_ext), c.expected) << c.offered;
  }
}

}  // namespace
}  // namespace qor_library::names
