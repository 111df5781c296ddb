/*
 * Checks how album names become folder names and how the albums folder is read. The first group
 * works on strings alone: clashes, length limits, used-up numbers and path parts. The second uses
 * a temporary library folder to test which entries count as parking names and which parking name
 * is offered next.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "qor/album/folders/layout.hpp"
#include "qor/library/names/names.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_album::folders;

// The albums have no photos, as only the names matter to the numbering.
std::vector<std::string> names_of(const std::vector<std::string>& album_names) {
  std::vector<AlbumFolder> albums;
  for (const auto& n : album_names) albums.push_back({"id-" + n, n, {}});
  return folder_names(albums);
}

TEST(FolderNames, ClashesAreNumberedInAlbumOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::vector<std::string> folders;
  };
  // In the numbered case the third album tries "trip" and "trip (2)", finds both keys taken by the
  // first two albums and ends at 3. In the composition case two spellings of the same accented
  // letter share a key.
  const std::vector<Case> cases = {
      {"case", {"Trip", "trip"}, {"Trip", "trip (2)"}},
      {"empty and nothing left", {"", " . ", "Beach"}, {"Album", "Album (2)", "Beach"}},
      {"composition", {"Caf\xC3\xA9", "Cafe\xCC\x81"}, {"Caf\xC3\xA9", "Caf\xC3\xA9 (2)"}},
      {"a name that looks numbered",
       {"Trip (2)", "Trip", "trip"},
       {"Trip (2)", "Trip", "trip (3)"}},
      {"forbidden characters", {"a/b:c"}, {"a_b_c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(names_of(c.names), c.folders);
  }
}

TEST(FolderNames, LongNamesAreCutSoTheNumberFits) {
  const std::string long_name(120, 'a');
  const auto folders = names_of({long_name, long_name});
  EXPECT_EQ(folders[0], std::string(80, 'a'));
  // The suffix takes 4 of the 80 units, so 76 letters are left.
  EXPECT_EQ(folders[1], std::string(76, 'a') + " (2)");
  // Four-byte characters: 80 UTF-16 units are 40 of them, 160 bytes.
  std::string wide;
  // Each of these characters is 2 UTF-16 units and 4 bytes, so a limit counted in bytes would cut
  // to 20 of them instead of 40.
  for (int i = 0; i < 60; ++i) wide += "\xF0\x9F\x93\xB7";
  const auto cut = names_of({wide});
  EXPECT_EQ(cut[0].size(), 160u);
}

// The first album takes the plain name and the next 9,998 take the numbers 2 to 9999, which leaves
// none for the last one.
TEST(FolderNames, AllNumbersTakenGivesTheBaseUnnumbered) {
  std::vector<AlbumFolder> albums(10'000, AlbumFolder{"x", "Same", {}});
  const auto folders = folder_names(albums);
  EXPECT_EQ(folders[1], "Same (2)");
  EXPECT_EQ(folders[9'998], "Same (9999)");
  EXPECT_EQ(folders[9'999], "Same");
}

// A path without a slash comes back whole from both functions.
TEST(FolderNames, PathParts) {
  EXPECT_EQ(folder_of("Albums/Trip/a.jpg"), "Albums/Trip");
  EXPECT_EQ(folder_of_name("Albums/Trip"), "Trip");
  EXPECT_EQ(folder_of("plain"), "plain");
  EXPECT_EQ(folder_of_name("plain"), "plain");
}

class AlbumsListing : public ::testing::Test {
 protected:
  // Must stay above the path below, which is initialised from it.
  qor_testkit::TempDir dir{"qor-albumdirs-layout"};
  fs::path library = dir.path();
};

TEST_F(AlbumsListing, WithoutAlbumsFolderNothingIsListedOrMade) {
  EXPECT_TRUE(names_in_albums(library).empty());
  EXPECT_TRUE(waiting_folders(library).empty());
  // The name is offered although the albums folder does not exist; asking for it must not create
  // the folder.
  EXPECT_EQ(waiting_name(library), "Albums/.qor-moving-1");
  EXPECT_FALSE(fs::exists(library / "Albums"));
}

TEST_F(AlbumsListing, ParkingFoldersAndNameKeys) {
  // The third name lacks the final dash and the fourth the leading dot, so neither counts as a
  // parking name.
  for (const char* name :
       {".qor-moving-2", ".qor-moving-10", ".qor-moving", "qor-moving-1", "Trip"}) {
    fs::create_directories(library / "Albums" / name);
  }
  qor_testkit::write_file(library / "Albums" / ".qor-moving-1", "a file counts too");
  qor_testkit::write_file(library / "Albums" / "bad\xFFname", "");
  EXPECT_EQ(waiting_folders(library),
            (std::vector<std::string>{"Albums/.qor-moving-1", "Albums/.qor-moving-10",
                                      "Albums/.qor-moving-2"}));
  const auto keys = names_in_albums(library);
  // Five folders and one file; the name that is not UTF-8 is left out.
  EXPECT_EQ(keys.size(), 6u);
  EXPECT_TRUE(keys.contains(qor_library::names::name_key("TRIP")));
  // Numbers 1 and 2 are taken, the first by a plain file.
  EXPECT_EQ(waiting_name(library), "Albums/.qor-moving-3");
}

TEST_F(AlbumsListing, AllParkingNamesTakenGivesNone) {
  // Fills the whole range of parking numbers, so the search has to run to its end.
  for (int n = 1; n <= 1000; ++n)
    fs::create_directories(library / "Albums" / (".qor-moving-" + std::to_string(n)));
  EXPECT_EQ(waiting_name(library), std::nullopt);
  // A gap in the middle is found again, as the search starts from 1 on each call.
  fs::remove(library / "Albums" / ".qor-moving-517");
  EXPECT_EQ(waiting_name(library), "Albums/.qor-moving-517");
}

}  // namespace
