/*
 * Checks how a path relative to the photo folder is judged by its folder names alone: which area
 * it is in, whether it is a place of its own, and which person and phone it points to. Those three
 * are asked with the owners' folders, since the same path means nothing without them. The rest
 * covers the way between stored names and paths on disk.
 */
#include "qor/library/scan/places.hpp"

#include "support.hpp"

namespace qor_library::scan::testing {
namespace {

// Area 2 is below Albums, 1 below a person's folder and 6 anything else. Letter case is ignored,
// and a top folder's name with nothing below it gives 6.
TEST(Places, AreaByTopFolder) {
  const auto f = owners();
  struct Case {
    const char* path;
    std::uint8_t area;
  };
  for (const auto& c : std::vector<Case>{{"Albums/Trip/x.jpg", 2},
                                         {"ALBUMS/Trip/x.jpg", 2},
                                         {"albums/x.jpg", 2},
                                         {"Albums", 6},
                                         {"x.jpg", 6},
                                         {"Grandma/x.jpg", 1},
                                         {"GRANDMA/Phone/2024/05/x.jpg", 1},
                                         {"Stranger/x.jpg", 6},
                                         {"Grandma", 6}}) {
    EXPECT_EQ(area_of(c.path, f), c.area) << c.path;
  }
  // Without owners nobody's folder is a person folder.
  EXPECT_EQ(area_of("Grandma/x.jpg", qor_library::owners::EffectiveFolders{}), 6);
}

// Only person, phone, four-digit year, two-digit month and file, at exactly that depth, give no
// place.
TEST(Places, OnlyAPhonesDatedPlaceIsNotAPlaceOfItsOwn) {
  const auto f = owners();
  EXPECT_FALSE(place_of("Grandma/Phone/2024/05/x.jpg", f));
  EXPECT_FALSE(place_of("grandma/phone/2024/05/x.jpg", f));
  for (const char* path :
       {"Grandma/Phone/2024/5/x.jpg", "Grandma/Phone/2024/05/extra/x.jpg", "Grandma/x.jpg",
        "Grandma/Phone/24/05/x.jpg", "Grandma/Phone/2024/0a/x.jpg", "Grandma/Other/2024/05/x.jpg",
        "Stranger/Phone/2024/05/x.jpg", "Grandma/Phone/2024/05"}) {
    EXPECT_TRUE(place_of(path, f)) << path;
  }
}

TEST(Places, PeopleByFolders) {
  const auto f = owners();
  using Pair =
      std::pair<std::optional<qor_record::ids::PersonId>, std::optional<qor_record::ids::DeviceId>>;
  EXPECT_EQ(people_by_folders("Grandma/x.jpg", f), Pair(grandma(), std::nullopt));
  EXPECT_EQ(people_by_folders("Grandma/Phone/x.jpg", f), Pair(grandma(), phone()));
  EXPECT_EQ(people_by_folders("Grandma/Phone/2024/05/x.jpg", f), Pair(grandma(), phone()));
  EXPECT_EQ(people_by_folders("Grandma/Other/x.jpg", f), Pair(grandma(), std::nullopt));
  // The phone folder alone is no path below it.
  EXPECT_EQ(people_by_folders("Grandma/Phone", f), Pair(grandma(), std::nullopt));
  EXPECT_EQ(people_by_folders("Grandma", f), Pair(grandma(), std::nullopt));
  EXPECT_EQ(people_by_folders("Stranger/Phone/x.jpg", f), Pair(std::nullopt, std::nullopt));
}

TEST(Places, DiskPathPrefersTheStoredBytes) {
  qor_library::index::FileRow row;
  row.rel_path = "Grandma/Caf\xC3\xA9.jpg";
  EXPECT_EQ(disk_path("/lib", row), fs::path("/lib/Grandma/Caf\xC3\xA9.jpg"));
  // The same name with the accent as a separate character: equal to a reader, but other bytes,
  // which the disk may insist on.
  const std::string raw = "Grandma/Cafe\xCC\x81.jpg";
  row.disk_name.emplace(raw.begin(), raw.end());
  EXPECT_EQ(disk_path("/lib", row), fs::path("/lib/" + raw));
  // A stored name can never replace the photo folder.
  row.disk_name.reset();
  // Joining an absolute path with the / operator would discard /lib, so the leading slash has to
  // go first.
  row.rel_path = "/etc/passwd";
  EXPECT_EQ(disk_path("/lib", row), fs::path("/lib/etc/passwd"));
}

TEST(Names, NormalComponentsDropWhatIsNotAName) {
  using Strings = std::vector<std::string>;
  // The dots are dropped and not resolved: the result keeps a, where resolving would leave b.jpg
  // alone.
  EXPECT_EQ(normal_components("a/../b.jpg"), (Strings{"a", "b.jpg"}));
  EXPECT_EQ(normal_components("/abs/./x//y/"), (Strings{"abs", "x", "y"}));
  EXPECT_EQ(normal_components("../.."), Strings{});
  // The letter and its separate ring become one character, and the invalid byte becomes the
  // replacement character.
  EXPECT_EQ(rel_path_of(Strings{"A\xCC\x8A", "x\xC0.jpg"}), "\xC3\x85/x\xEF\xBF\xBD.jpg");
}

}  // namespace
}  // namespace qor_library::scan::testing
