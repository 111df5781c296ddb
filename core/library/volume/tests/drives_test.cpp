/*
 * Exercises drives() and read_roots() on a made-up machine, so the results do not depend on the
 * mounts of the host. The fixture lays out folders and mount table lines first and then takes
 * env.sources, which holds a copy of the table as it was at that moment. Each test narrows or
 * replaces parts of env and compares complete, ordered lists. The two calls differ on purpose: a
 * drive must be a writable mounted volume, while a read root may be read-only or a plain folder.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>

#include "qor/library/volume/volume.hpp"
#include "volume_fixture.hpp"

namespace {

using namespace qor_library::volume;
using volume_test::Machine;
namespace fs = std::filesystem;

// A machine with a person's removable drives in media/u and run/media/u,
// hand-made mounts in mnt, and a home folder on a USB disk.
class Drives : public ::testing::Test {
 protected:
  void SetUp() override {
    card = m.mount("media/u/My Card", "8:17", "vfat", "/dev/sdb1");
    share = m.mount("media/u/Share", "0:51", "cifs", "//nas/photos");
    // Mounted read-only, so it must appear among the read roots but not among the drives.
    m.mount("media/u/Locked", "8:1", "ext4", "/dev/sda1", "ro,nosuid");
    fs::create_directories(m.top() / "media/u/Plain");  // not a mount point
    // Points at a real mount point, yet neither list may contain it, because links among the
    // entries are left out.
    fs::create_symlink("/", m.top() / "media/u/Root");
    // The type fuseblk does not tell which file system it is; "ntfs" comes from the fixture's udev
    // record for 8:49.
    ntfs = m.mount("run/media/u/Photos", "8:49", "fuseblk", "/dev/sdd1");
    backup = m.mount("mnt/backup", "9:0", "xfs", "/dev/md0");
    fs::create_directories(m.top() / "mnt/empty");
    // Label links escape a space as \x20, so this one has to read back as "Home Disk".
    home_source = m.device_file("sdb2", "Home\\x20Disk");
    home = m.mount("home/u", "8:17", "ext4", home_source);
    env.sources = m.sources();
    // The last folder does not exist and must simply add nothing.
    env.roots.entry_folders = {(m.top() / "media/u").string(), (m.top() / "run/media/u").string(),
                               (m.top() / "no-such-root").string()};
    // Only mounts count here: media/u and mnt/empty are plain folders and stay out, whereas Plain,
    // below an entry folder, is a read root.
    env.roots.mount_folders = {(m.top() / "media").string(), (m.top() / "mnt").string()};
    env.home = home.string();
  }

  Machine m;
  Environment env;
  fs::path card, share, ntfs, backup, home;
  std::string home_source;
};

TEST_F(Drives, HomeFirstThenWritableMountedVolumesByPath) {
  const auto list = drives(env);
  std::vector<std::string> paths;
  for (const auto& d : list) paths.push_back(d.path);
  // Home leads although it is mounted below home/; the rest are sorted by full path across all
  // root folders, so mnt/backup comes before run/media.
  EXPECT_EQ(paths, (std::vector<std::string>{home.string(), card.string(), share.string(),
                                             backup.string(), ntfs.string()}));
  ASSERT_EQ(list.size(), 5u);

  // On a USB disk, but the home drive is never offered as a USB drive.
  EXPECT_EQ(list[0].label, "Home Disk");
  EXPECT_TRUE(list[0].system);
  EXPECT_EQ(list[0].kind, DriveKind::Internal);
  EXPECT_EQ(list[0].file_system, "ext4");

  EXPECT_EQ(list[1].label, "My Card");
  EXPECT_EQ(list[1].kind, DriveKind::Usb);
  EXPECT_EQ(list[1].file_system, "fat32");
  EXPECT_FALSE(list[1].system);
  EXPECT_EQ(list[2].kind, DriveKind::Network);
  EXPECT_EQ(list[2].file_system, "network");
  EXPECT_EQ(list[3].label, "backup");
  EXPECT_EQ(list[3].kind, DriveKind::Internal);
  EXPECT_EQ(list[3].file_system, "xfs");
  EXPECT_EQ(list[4].kind, DriveKind::Usb);
  EXPECT_EQ(list[4].file_system, "ntfs");

  // The mount point is a real folder, so its size is that of the host's file system. Free space
  // can change between two calls and is only checked against the total.
  struct statvfs st {};
  ASSERT_EQ(::statvfs(card.c_str(), &st), 0);
  EXPECT_EQ(list[1].total_bytes, std::uint64_t{st.f_frsize} * st.f_blocks);
  EXPECT_LE(list[1].free_bytes, list[1].total_bytes);
}

TEST_F(Drives, HomeWithoutALabelOrOnANetworkVolume) {
  Machine other;
  const auto nfs_home = other.mount("home/u", "0:60", "nfs4", "files:/home/u");
  Environment e;
  e.sources = other.sources();
  // The path still contains "..", so Pictures has to exist before drives() can resolve it.
  e.home = (nfs_home / "Pictures/..").string();
  fs::create_directories(nfs_home / "Pictures");
  const auto list = drives(e);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].path, e.home);  // the folder as HOME names it, not its mount point
  EXPECT_EQ(list[0].label, "");
  EXPECT_EQ(list[0].kind, DriveKind::Network);
  EXPECT_TRUE(list[0].system);
}

TEST_F(Drives, NoHomeDriveWhenHomeIsUnsetRelativeOrMissing) {
  for (const std::optional<std::string>& h :
       {std::optional<std::string>{}, std::optional<std::string>{"home/u"},
        std::optional<std::string>{""}, std::optional<std::string>{(m.top() / "gone").string()}}) {
    env.home = h;
    const auto list = drives(env);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_FALSE(list[0].system);
    EXPECT_EQ(list[0].path, card.string());
  }
  env.home = "home/u";
  for (const auto& p : read_roots(env)) EXPECT_TRUE(p.is_absolute()) << p;
}

TEST_F(Drives, ReadRootsAreTheEntriesThatAreNotLinksThenHome) {
  const std::vector<fs::path> expected{
      m.top() / "media/u/Locked",
      m.top() / "media/u/My Card",
      m.top() / "media/u/Plain",
      m.top() / "media/u/Share",
      m.top() / "mnt/backup",
      m.top() / "run/media/u/Photos",
      home,
  };
  // Home comes last here, not first as in drives().
  EXPECT_EQ(read_roots(env), expected);
  env.home.reset();
  auto without_home = expected;
  without_home.pop_back();
  EXPECT_EQ(read_roots(env), without_home);
}

TEST_F(Drives, NothingWithoutRootsOrMountTable) {
  env.roots = {};
  env.home.reset();
  EXPECT_TRUE(drives(env).empty());
  EXPECT_TRUE(read_roots(env).empty());
  Environment blind = env;
  blind.roots.entry_folders = {(m.top() / "media/u").string()};
  blind.home = home.string();
  blind.sources.mount_table = [] { return std::nullopt; };
  // Without a mount table nothing is known to be a volume, so even home is no drive.
  EXPECT_TRUE(drives(blind).empty());
  EXPECT_EQ(read_roots(blind).size(), 5u);  // four entries and home: no mount needed
}

TEST_F(Drives, MountPointsWithAwkwardNames) {
  const auto odd = m.mount("media/u/tab\there\nnew\\line", "8:17", "vfat", "/dev/sdb1");
  // sources() copied the table before this mount was added, so it has to be taken again.
  env.sources = m.sources();
  const auto list = drives(env);
  const auto found = std::find_if(list.begin(), list.end(),
                                  [&](const Drive& d) { return d.path == odd.string(); });
  ASSERT_NE(found, list.end());
  EXPECT_EQ(found->label, "tab\there\nnew\\line");
  EXPECT_EQ(found->kind, DriveKind::Usb);
}

}  // namespace
