// The recommended drive and the drive list's answer.
#include <gtest/gtest.h>

#include "qor/api/routes_setup/drives.hpp"

namespace qor_api::routes_setup {
namespace {

using nlohmann::json;
using qor_library::volume::DriveKind;

// Being 64 bits wide, it keeps products such as 4000 * GB from overflowing.
constexpr std::uint64_t GB = 1'000'000'000;

Drive drive(std::string path, std::string fs, std::uint64_t free,
            DriveKind kind = DriveKind::Internal, bool system = false) {
  Drive d;
  d.path = std::move(path);
  d.label = "L";
  d.file_system = std::move(fs);
  // Derived from the free space so that each drive has a total above it: 50 GB free gives 100 GB +
  // 1, the figure DrivesJson expects.
  d.total_bytes = 2 * free + 1;
  d.free_bytes = free;
  d.system = system;
  d.kind = kind;
  return d;
}

// Taken together the cases fix an order: unfit drives drop out, then free space decides, then not
// being the system drive, and last the later position. The result is an index into the list as
// passed in.
TEST(RecommendedDrive, TieRules) {
  // A USB drive with much room and an internal ext4 with little: the internal.
  EXPECT_EQ(recommended_drive({drive("/media/me/Big", "ext4", 4000 * GB, DriveKind::Usb),
                               drive("/home/me", "ext4", 20 * GB, DriveKind::Internal, true)}),
            1u);
  // Equal room, the first the system drive: the second.
  EXPECT_EQ(recommended_drive({drive("/home/me", "ext4", 500 * GB, DriveKind::Internal, true),
                               drive("/mnt/data", "xfs", 500 * GB)}),
            1u);
  // ... and the other way round: still the one that is not the system drive.
  EXPECT_EQ(recommended_drive({drive("/mnt/data", "xfs", 500 * GB),
                               drive("/home/me", "ext4", 500 * GB, DriveKind::Internal, true)}),
            0u);
  // A full tie: the later one.
  EXPECT_EQ(recommended_drive({drive("/mnt/a", "btrfs", 9 * GB), drive("/mnt/b", "ext4", 9 * GB)}),
            1u);
  // More room wins over everything else.
  EXPECT_EQ(recommended_drive({drive("/mnt/a", "btrfs", 9 * GB),
                               drive("/home/me", "ext4", 10 * GB, DriveKind::Internal, true)}),
            1u);
  // Skipped drives count in the position.
  EXPECT_EQ(recommended_drive({drive("/media/me/U", "ext4", 1, DriveKind::Usb),
                               drive("/mnt/x", "exfat", 99 * GB), drive("/mnt/y", "ext4", 5)}),
            2u);
  // Only USB, network or exfat: none.
  EXPECT_EQ(recommended_drive({drive("/media/me/U", "ext4", 900 * GB, DriveKind::Usb),
                               drive("/net/share", "network", 900 * GB, DriveKind::Network),
                               drive("/mnt/card", "exfat", 900 * GB),
                               drive("/mnt/mac", "hfsplus", 900 * GB)}),
            std::nullopt);
  // An empty list must give no index at all, since 0 would point at a drive that is not there.
  EXPECT_EQ(recommended_drive({}), std::nullopt);
}

TEST(DrivesJson, NotesSuggestionsAndTheRecommendation) {
  const std::vector<Drive> list{
      drive("/home/me", "ext4", 50 * GB, DriveKind::Internal, true),
      drive("/mnt/data/", "xfs", 900 * GB),
      drive("/media/me/Stick", "fat32", 10 * GB, DriveKind::Usb),
      drive("/mnt/old", "fat32", 10 * GB),
      drive("/mnt/card", "exfat", 10 * GB),
      drive("/net/nas", "network", 10 * GB, DriveKind::Network),
  };
  // Without a fixed folder the pick follows free space: the 900 GB xfs drive at index 1 beats the
  // 50 GB system drive.
  const json j = drives_json(list, std::nullopt);
  EXPECT_TRUE(j.at("library_bytes_estimate").is_null());
  const json& d = j.at("drives");
  // Stops the test on a wrong size, because the checks below index up to d[5] and a const array
  // must not be read past its end.
  ASSERT_EQ(d.size(), list.size());

  // Compares the whole object, so an added, renamed or dropped key fails here.
  EXPECT_EQ(d[0], (json{{"id", "/home/me"},
                        {"label", "L"},
                        {"kind", "internal"},
                        {"file_system", "ext4"},
                        {"total_bytes", 100 * GB + 1},
                        {"free_bytes", 50 * GB},
                        {"system", true},
                        {"hard_links", true},
                        {"recommended", false},
                        {"suggested_folder", "/home/me/Family Photos"},
                        {"note", "small_system_drive"}}));
  EXPECT_EQ(d[1].at("recommended"), true);
  // The key is left out altogether when there is nothing to say; it is not null.
  EXPECT_FALSE(d[1].contains("note"));
  // The drive's path ends in a slash, which must not be doubled in the suggestion.
  EXPECT_EQ(d[1].at("suggested_folder"), "/mnt/data/Family Photos");
  // Both this drive and the next are fat32, yet the notes differ: being a USB drive outranks the
  // file system's limit.
  EXPECT_EQ(d[2].at("note"), "better_as_backup_drive");
  EXPECT_EQ(d[3].at("note"), "fat32_4gb_limit");
  EXPECT_EQ(d[4].at("note"), "no_hard_links");
  EXPECT_EQ(d[5].at("note"), "network_drive");
  EXPECT_EQ(d[5].at("kind"), "network");
  // Starts at 2 because drives 0 and 1 are checked above; together they show that a single drive
  // is recommended.
  for (std::size_t i = 2; i < d.size(); ++i) EXPECT_EQ(d[i].at("recommended"), false);

  // The recommended system drive carries no note; "/" suggests /Family Photos.
  const json alone =
      drives_json({drive("/", "btrfs", 5 * GB, DriveKind::Internal, true)}, std::nullopt);
  EXPECT_EQ(alone.at("drives")[0].at("recommended"), true);
  EXPECT_FALSE(alone.at("drives")[0].contains("note"));
  EXPECT_EQ(alone.at("drives")[0].at("suggested_folder"), "/Family Photos");
  // Position 1 is right after the opening brace: "drives" sorts before "library_bytes_estimate".
  EXPECT_EQ(alone.dump().find("\"drives\""), 1u);  // keys in order
}

// The fixed folder overrides the ranking: the internal drive has 900 GB free, yet a USB drive with
// 10 GB, which recommended_drive would skip, is picked because it holds the folder.
TEST(DrivesJson, AFixedFolderIsRecommendedOnItsDrive) {
  const std::vector<Drive> list{drive("/home/me", "ext4", 900 * GB, DriveKind::Internal, true),
                                drive("/media/me/Photos", "exfat", 10 * GB, DriveKind::Usb),
                                drive("/media/me/Photos2", "ext4", 10 * GB, DriveKind::Usb)};
  // The different case of /MEDIA must not hinder the match. The list is copied out, since the
  // object it comes from is a temporary.
  const json d = drives_json(list, std::string("/MEDIA/me/Photos2/Family")).at("drives");
  EXPECT_EQ(d[0].at("recommended"), false);
  // The note goes to a system drive that was not picked, even with 900 GB free, so it does not
  // depend on a size limit alone.
  EXPECT_EQ(d[0].at("note"), "small_system_drive");
  EXPECT_EQ(d[1].at("recommended"), false);  // a name that only begins the same
  EXPECT_EQ(d[2].at("recommended"), true);
  // The fixed folder comes back exactly as given, with its own case and no "Family Photos" added.
  EXPECT_EQ(d[2].at("suggested_folder"), "/MEDIA/me/Photos2/Family");

  // No drive holds it: the usual pick.
  const json other = drives_json(list, std::string("/srv/elsewhere")).at("drives");
  // The ranking applies again, and drive 0 is the only one that is not USB.
  EXPECT_EQ(other[0].at("recommended"), true);

  // No drives at all: the fixed folder stands for one.
  const json none = drives_json({}, std::string("/srv/photos")).at("drives");
  ASSERT_EQ(none.size(), 1u);
  // With no drive to describe, the sizes are 0 and the label is empty, while the id and the
  // suggestion are both the fixed folder itself.
  EXPECT_EQ(none[0], (json{{"id", "/srv/photos"},
                           {"label", ""},
                           {"kind", "internal"},
                           {"file_system", "other"},
                           {"total_bytes", 0},
                           {"free_bytes", 0},
                           {"system", false},
                           {"hard_links", true},
                           {"recommended", true},
                           {"suggested_folder", "/srv/photos"}}));
  // With neither drives nor a fixed folder the answer still has the key, holding an empty array.
  EXPECT_TRUE(drives_json({}, std::nullopt).at("drives").empty());
}

}  // namespace
}  // namespace qor_api::routes_setup
