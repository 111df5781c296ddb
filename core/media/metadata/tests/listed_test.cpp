/*
 * Checks the rules that decide by name alone whether a file is of interest. listed_extensions is
 * the ordered table of endings, has_listed_ending applies such endings to a path, name_is_allowed
 * turns down certain folders and names, and raw_format looks up the raw endings. The tests lean on
 * the table's order, with raw endings from index 19 to the end.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qor/media/metadata/listed.hpp"

namespace qor_media::metadata {
namespace {

// The fixed positions mark the group borders: 9 photo endings at 0 to 8, 10 video endings at 9 to
// 18 and 24 raw endings at 19 to 42. An insertion shifts them and the 19 used in the raw test.
TEST(ListedExtensions, FortyThreeDistinctLowerCaseEndingsPhotosVideosRaw) {
  const auto list = listed_extensions();
  ASSERT_EQ(list.size(), 43u);
  EXPECT_EQ(list.front(), "jpg");
  EXPECT_EQ(list[8], "tiff");
  EXPECT_EQ(list[9], "mp4");
  EXPECT_EQ(list[18], "m2ts");
  EXPECT_EQ(list[19], "dng");
  EXPECT_EQ(list.back(), "raw");
  std::set<std::string_view> seen(list.begin(), list.end());
  EXPECT_EQ(seen.size(), list.size());
  for (const auto e : list) {
    for (const char c : e) EXPECT_FALSE(c >= 'A' && c <= 'Z') << e;
    EXPECT_EQ(e.find('.'), std::string_view::npos) << e;
  }
}

TEST(HasListedEnding, ByLastComponentAndLastDot) {
  struct Case {
    const char* path;
    bool listed;
  };
  // A name that is nothing but an ending, ".jpg", counts as listed here; hidden names are refused
  // by name_is_allowed instead.
  const Case cases[] = {
      {"Trip/IMG_1.JPG", true}, {"Trip/.jpg", true},
      {"Trip/IMG_1", false},    {"Trip/IMG_1.jpg.part", false},
      {"a.tar.M2TS", true},     {"clip.webm", true},
      {"raw.CR3", true},        {"Trip.jpg/notes", false},  // the folder's ending does not count
      {"IMG.", false},          {"", false},
      {"x.jpgx", false},        {"x.jp", false},
      {"x.J\xC3\x84G", false},  // only ASCII is folded
  };
  for (const auto& c : cases) EXPECT_EQ(has_listed_ending(c.path), c.listed) << c.path;
}

TEST(NameIsAllowed, RefusesHiddenEmptyAlbumsAndFolderSettings) {
  struct Case {
    const char* path;
    bool allowed;
  };
  // "Albums" is refused only as the first folder of a path, not as a file or deeper down. Doubled,
  // leading and trailing slashes all produce an empty component. Settings names must match as a
  // whole, so thumbs.db.jpg passes.
  const Case cases[] = {
      {"Person/a.jpg", true},
      {"Person/Phone/2024/05/a.jpg", true},
      {"Albums", true},  // a file directly in the library folder
      {"Person/Albums/a.jpg", true},
      {"Albums/Summer/a.jpg", false},
      {"ALBUMS/x.jpg", false},
      {"albums/x.jpg", false},
      {"Person/.hidden/a.jpg", false},
      {"Person/.a.jpg", false},
      {".Person/a.jpg", false},
      {"Person//a.jpg", false},
      {"/Person/a.jpg", false},
      {"Person/a.jpg/", false},
      {"", false},
      {"Person/Thumbs.DB", false},
      {"Person/desktop.INI", false},
      {"thumbs.db", false},
      {"Person/thumbs.db.jpg", true},
  };
  for (const auto& c : cases) EXPECT_EQ(name_is_allowed(c.path), c.allowed) << c.path;
}

TEST(NameIsAllowed, AlbumsComparedByNameKey) {
  // Spellings that fold to the same key are the same folder on a
  // case-insensitive file system; U+017F (long s) folds to "s".
  EXPECT_FALSE(name_is_allowed("aLbUmS/x.jpg"));
  EXPECT_FALSE(name_is_allowed("ALBUM\xC5\xBF/x.jpg"));
  // Folding doesn't strip accents: a leading "Ä" makes this a different folder.
  EXPECT_TRUE(name_is_allowed("\xC3\x84lbums/x.jpg"));
  EXPECT_TRUE(name_is_allowed("Album/x.jpg"));
  EXPECT_TRUE(name_is_allowed("Albums x/x.jpg"));
}

TEST(RawFormat, ExactMatchAgainstTheRawTable) {
  const auto cr3 = raw_format("cr3");
  ASSERT_TRUE(cr3);
  EXPECT_EQ(*cr3, "cr3");
  // The table's own static text, not a view of the argument.
  const std::string arg = "nef";
  ASSERT_TRUE(raw_format(arg));
  // Comparing addresses shows that the result doesn't point into the argument, so it stays valid
  // after the argument is gone.
  EXPECT_NE(raw_format(arg)->data(), arg.data());
  EXPECT_FALSE(raw_format("CR3"));
  EXPECT_FALSE(raw_format("dngx"));
  EXPECT_FALSE(raw_format("jpg"));
  EXPECT_FALSE(raw_format(""));
  // Ties the two tables together: a raw ending added to the list must be known to raw_format as
  // well.
  for (const auto e : listed_extensions().subspan(19)) EXPECT_TRUE(raw_format(e)) << e;
}

}  // namespace
}  // namespace qor_media::metadata
