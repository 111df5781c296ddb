#include <gtest/gtest.h>

#include "qor/library/names/names.hpp"

namespace qor_library::names {
namespace {

// The keys are compared across devices, so they are pinned to exact bytes.
TEST(NameKey, FoldsCaseAndCompositionToFixedBytes) {
  struct Case {
    std::string_view name, key;
  };
  const Case cases[] = {
      {"Stra\xC3\x9F"
       "e",
       "strasse"},  // Straße
      {"STRASSE", "strasse"},
      {"\xC7\x85", "\xC7\x86"},                                  // ǅ
      {"\xC7\x84", "\xC7\x86"},                                  // Ǆ
      {"\xC7\x86", "\xC7\x86"},                                  // ǆ
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ -> i + combining dot
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},  // ΣΑΣ -> σασ
      {"\xCF\x83\xCE\xB1\xCF\x82", "\xCF\x83\xCE\xB1\xCF\x83"},  // σας -> σασ
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                // Été composed
      {"E\xCC\x81te\xCC\x81", "\xC3\xA9t\xC3\xA9"},              // Été decomposed
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(name_key(c.name), c.key) << c.name;

  EXPECT_NE(name_key("\xC4\xB0"), name_key("i"));  // İ is not a plain i
  EXPECT_NE(name_key("\xC4\xB1"), name_key("i"));  // nor is the dotless ı
  // Not normalised after folding: the key of İ keeps its two characters.
  EXPECT_EQ(name_key("\xC4\xB0").size(), 3u);
}

TEST(NameKey, ReservedTopNamesInAnyCase) {
  struct Case {
    std::string_view name;
    bool reserved;
  };
  const Case cases[] = {
      {"albums", true},       {"ALBUMS", true},
      {"Albums", true},       {".QOR", true},
      {"$recycle.bin", true}, {"system volume information", true},
      {".trashes", true},     {".SPOTLIGHT-V100", true},
      {".FSEventsD", true},   {"LOST+FOUND", true},
      {"Albums 2", false},    {"Album", false},
      {"qor", false},         {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_reserved_top(c.name), c.reserved) << c.name;
}

}  // namespace
}  // namespace qor_library::names
