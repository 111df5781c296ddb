/*
 * Pins the rules that decide whether a volume may take a copy of the library, which also rest on
 * how two paths are compared. Path overlap and the comparable form of a path are tested first,
 * because a volume that overlaps the library is refused. The refusal tests then run tables of
 * made-up volumes through one check for the removable kind and one for a second drive. They need
 * no real disks, since a scripted lister on the shared fixture answers which disks lie under a
 * path.
 */
#include "qor/state/drives/volume_rules.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/testkit/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qor_state::drives;

struct OverlapCase {
  const char* name;
  std::string a;
  std::string b;
  bool overlap;
};

// A path overlaps another when its components, letter case aside, begin the other's. The text of
// /nowhere/Photos also begins /nowhere/Photos2, but the last components differ, so that pair must
// stay false.
TEST(VolumeRulesTest, PathsOverlapByWholeComponentsWithoutCase) {
  const std::vector<OverlapCase> cases = {
      {"same folder", "/nowhere/Photos", "/nowhere/Photos", true},
      {"library inside the mount", "/nowhere/Photos", "/nowhere/Photos/Family", true},
      {"mount inside the library", "/nowhere/Photos/Family/2024", "/nowhere/Photos", true},
      {"sibling whose name begins alike", "/nowhere/Photos", "/nowhere/Photos2", false},
      {"only letter case differs", "/nowhere/PHOTOS", "/nowhere/photos/family", true},
      {"trailing and doubled separators", "/nowhere//Photos/", "/nowhere/Photos/x", true},
      {"name with a space", "/nowhere/My Photos", "/nowhere/My Photos/a", true},
      {"space is no separator", "/nowhere/My", "/nowhere/My Photos", false},
      {"non-UTF-8 names", "/nowhere/\xff\xfe", "/nowhere/\xff\xfe/a", true},
      {"different roots", "/nowhere/a", "/nowhere/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(overlaps(c.a, c.b), c.overlap);
    // Swapped arguments must give the same answer, so a caller need not know which path is the
    // outer one.
    EXPECT_EQ(overlaps(c.b, c.a), c.overlap);
  }
}

TEST(VolumeRulesTest, ComparableFormResolvesLinksAndCleansText) {
  qor_testkit::TempDir dir("qor-drive-rules");
  const fs::path real = dir.path() / "Real";
  fs::create_directories(real / "Library");
  fs::create_directory_symlink(real, dir.path() / "link");
  // A mount point reached through a link still holds the library.
  EXPECT_TRUE(overlaps(dir.path() / "link", real / "Library"));
  EXPECT_EQ(comparable(dir.path() / "link"), comparable(real));
  // Letters are lowered, and the byte ff, which is not valid UTF-8, becomes the replacement
  // character, three bytes long in UTF-8.
  EXPECT_EQ(comparable("/nowhere/ABC\xff"), "/nowhere/abc\xef\xbf\xbd");
  // The Windows long-path prefix is dropped, so both spellings of one folder compare equal; the
  // backslashes stay.
  EXPECT_EQ(comparable(R"(\\?\D:\Photos)"), R"(d:\photos)");
}

// Library on disk "sda"; every volume's disks are scripted by mount point.
class RefusalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mirrors.set_disks_lister([this](const fs::path& p) -> std::optional<std::vector<std::string>> {
      // The lookup is by exact text and happens at call time, so a test may add entries after
      // SetUp. A path not in the map yields nullopt, meaning that its disks cannot be told.
      const auto it = disks.find(p.string());
      if (it == disks.end()) return std::nullopt;
      return it->second;
    });
  }
  static MountInfo volume(std::string path, bool internal, bool system = false,
                          std::string file_system = "ext4") {
    MountInfo m;
    m.id = path;
    m.path = path;
    m.label = "v";
    m.file_system = std::move(file_system);
    m.system = system;
    // A system volume counts as internal even when the caller passes false for it.
    m.internal = internal || system;
    return m;
  }

  UsbMirrors mirrors;
  fs::path library = "/nowhere/home/me/Photos";
  // The library's disk is second in the list of /media/same, so a check that looked only at the
  // first disk would miss the match. /media/untold has no entry, which makes it the disk that
  // cannot be told.
  std::map<std::string, std::vector<std::string>> disks = {
      {"/nowhere/home/me/Photos", {"sda"}},
      {"/nowhere/home/me", {"sda"}},
      {"/media/same", {"sdb", "sda"}},
      {"/media/other", {"sdc"}},
      {"/media/usb", {"sdd"}},
  };
};

// An expected nullopt means the volume is accepted. The switch reaches only the check for the
// removable kind; the one for a second drive does not take it.
struct RefusalCase {
  const char* name;
  MountInfo volume;
  bool switch_on;
  Refusal removable;
  Refusal second;
};

// Several rows break more than one rule, so they fix the order. The volume /nowhere/home/me is a
// system volume, holds the library and shares disk sda: the removable check must answer
// kSystemDrive, the second-drive check kPhotoHomeDisk. With file system "network" both must answer
// kUnsupportedDisk instead.
TEST_F(RefusalTest, FirstMatchingRuleWins) {
  const std::vector<RefusalCase> cases = {
      {"network system volume", volume("/nowhere/home/me", true, true, "network"), true,
       kUnsupportedDisk, kUnsupportedDisk},
      {"network volume", volume("/media/net", false, false, "network"), false, kUnsupportedDisk,
       kUnsupportedDisk},
      {"system volume holding the library", volume("/nowhere/home/me", true, true), false,
       kSystemDrive, kPhotoHomeDisk},
      {"mount at the library", volume("/nowhere/home/me/Photos", false), false, kPhotoHomeDisk,
       kPhotoHomeDisk},
      {"mount inside the library", volume("/nowhere/home/me/Photos/sub", false), false,
       kPhotoHomeDisk, kPhotoHomeDisk},
      {"mount differing in case only", volume("/nowhere/HOME/me/photos", false), false,
       kPhotoHomeDisk, kPhotoHomeDisk},
      {"sibling Photos2", volume("/nowhere/home/me/Photos2", false), false, std::nullopt,
       kCannotTellDisk},
      {"switch off: internal on the library's disk", volume("/media/same", true), false,
       std::nullopt, kSamePhysicalDrive},
      {"switch on: internal on the library's disk", volume("/media/same", true), true,
       kSamePhysicalDrive, kSamePhysicalDrive},
      {"switch on: internal disk that cannot be told", volume("/media/untold", true), true,
       kCannotTellDisk, kCannotTellDisk},
      {"switch on: internal on another disk", volume("/media/other", true), true, std::nullopt,
       std::nullopt},
      {"switch on: USB drive that cannot be told", volume("/media/untold", false), true,
       std::nullopt, kCannotTellDisk},
      {"switch on: USB drive", volume("/media/usb", false), true, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usb_path_refusal(mirrors, library, c.volume, c.switch_on), c.removable);
    EXPECT_EQ(second_drive_refusal(mirrors, library, c.volume), c.second);
  }
}

TEST_F(RefusalTest, SystemVolumeIsASecondDriveOnlyForALibraryOnAnotherDisk) {
  const auto home = volume("/nowhere/home/me", true, true);
  disks["/media/usb/Photos"] = {"sdd"};
  // Library on sdd, system volume on sda: being the system volume alone is no refusal here.
  EXPECT_EQ(second_drive_refusal(mirrors, "/media/usb/Photos", home), std::nullopt);
  disks["/nowhere/lib"] = {"sda"};
  // The paths do not overlap, yet both lie on sda, so the shared disk decides.
  EXPECT_EQ(second_drive_refusal(mirrors, "/nowhere/lib", home), kSamePhysicalDrive);
}

// A given name beats both flags, and the first flag beats the second: with both true and no name
// the answer is "Second drive", not "Internal disk".
TEST(DefaultDriveNameTest, GivenNameElseWordsOfTheKind) {
  EXPECT_EQ(default_drive_name("Blue stick", true, true), "Blue stick");
  EXPECT_EQ(default_drive_name("", true, true), "Second drive");
  EXPECT_EQ(default_drive_name("", false, true), "Internal disk");
  EXPECT_EQ(default_drive_name("", false, false), "USB drive");
}

}  // namespace
