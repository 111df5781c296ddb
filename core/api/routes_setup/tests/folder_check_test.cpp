// The folder check on real folders, on recorded volumes this kernel cannot
// mount, on a real ext4 image, and as an unprivileged user.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "qor/api/routes_setup/folder_check.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/drive.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "volume_fixture.hpp"

namespace qor_api::routes_setup {
namespace {

namespace fs = std::filesystem;
using setup_test::play_recorded;
using Warnings = std::vector<std::string>;

std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Total and free bytes of the volume holding `p` as Python's os.statvfs
// reads them.
std::pair<std::uint64_t, std::uint64_t> python_statvfs(const fs::path& p) {
  const auto r = qor_testkit::run_command(
      "python3 -c 'import os,sys; s=os.statvfs(sys.argv[1]); print(s.f_frsize*s.f_blocks, "
      "s.f_frsize*s.f_bavail)' " +
      shell_quoted(p.string()));
  EXPECT_EQ(r.status, 0) << r.err;
  std::uint64_t total = 0, free = 0;
  std::istringstream(r.out) >> total >> free;
  return {total, free};
}

Probe no_env(Probe p) {
  p.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  return p;
}

TEST(FolderCheck, MissingFoldersAreMeasuredAtTheNearestParent) {
  qor_testkit::TempDir dir("qor-setup");
  fs::create_directories(dir.path() / "a");
  const std::string proposed = (dir.path() / "a" / "b" / "c").string();
  EXPECT_EQ(nearest_existing(proposed), (dir.path() / "a").string());

  const FolderCheck c = check_folder(proposed, no_env(Probe::system()));
  EXPECT_TRUE(c.writable);
  EXPECT_GT(c.total_bytes, 0u);
  // The volume is shared with other work, so only its size is compared.
  EXPECT_EQ(c.total_bytes, python_statvfs(dir.path() / "a").first);

  // Links on the way are followed; a dangling one counts as missing.
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  fs::create_directory_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_EQ(nearest_existing((dir.path() / "link" / "new").string()),
            (dir.path() / "link").string());
  EXPECT_EQ(nearest_existing((dir.path() / "dangling" / "x").string()), dir.path().string());
  EXPECT_TRUE(
      check_folder((dir.path() / "link" / "new").string(), no_env(Probe::system())).writable);

  // A file where a folder belongs is measured but is not a folder to write in.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_FALSE(
      check_folder((dir.path() / "file" / "x").string(), no_env(Probe::system())).writable);
}

TEST(FolderCheck, APathOfWhichNothingExistsGivesNothing) {
  const std::string proposed = "qor-setup-no-such-folder-7d1e/a/b";
  EXPECT_EQ(nearest_existing(proposed), proposed);
  const FolderCheck c = check_folder(proposed, no_env(Probe::system()));
  EXPECT_EQ(c.total_bytes, 0u);
  EXPECT_EQ(c.free_bytes, 0u);
  EXPECT_FALSE(c.writable);
  EXPECT_EQ(c.file_system, "other");
  EXPECT_EQ(c.warnings, Warnings{"no_hard_links"});
}

TEST(FolderCheck, OddPathsAreMeasuredWithoutSurprises) {
  // Too long for the system: measured at the root.
  const std::string long_path = "/" + std::string(5000, 'a') + "/b";
  EXPECT_EQ(nearest_existing(long_path), "/");
  // A NUL byte names nothing, rather than the folder before it.
  qor_testkit::TempDir dir("qor-setup");
  const std::string with_nul = dir.str() + std::string("\0", 1) + "/x";
  EXPECT_NE(nearest_existing(with_nul), dir.str());
  // Bytes that are not UTF-8 are a name like any other.
  fs::create_directory(dir.path() / "\xff\xfe");
  EXPECT_EQ(nearest_existing(dir.str() + "/\xff\xfe/x"), dir.str() + "/\xff\xfe");
}

TEST(FolderCheck, RecordedFat32IsRefusedWithoutAHardLinkWarning) {
  qor_testkit::TempDir dir("qor-setup");
  fs::create_directories(dir.path() / "stick" / "Photos");
  fs::create_directories(dir.path() / "empty");
  const auto vol = play_recorded("fat32", dir.path() / "stick", dir.path() / "empty");
  EXPECT_EQ(vol.recorded.fs_type, "vfat");
  EXPECT_EQ(vol.recorded.mount_point, "/media/me/STICK");

  const FolderCheck c =
      check_folder((dir.path() / "stick" / "Photos" / "Family").string(), vol.probe);
  EXPECT_EQ(c.file_system, "fat32");
  EXPECT_EQ(c.refused, std::optional<std::string>("fat32_4gb_limit"));
  EXPECT_FALSE(c.hard_links);
  EXPECT_EQ(c.warnings, Warnings{});
  EXPECT_EQ(c.total_bytes, 512u * 516190u);
  EXPECT_EQ(c.free_bytes, 512u * 516189u);
}

TEST(FolderCheck, RecordedExfatWarnsOfHardLinksAndIsNotRefused) {
  qor_testkit::TempDir dir("qor-setup");
  fs::create_directories(dir.path() / "card");
  fs::create_directories(dir.path() / "empty");
  const auto vol = play_recorded("exfat", dir.path() / "card", dir.path() / "empty");
  EXPECT_EQ(vol.recorded.fs_type, "exfat");

  const FolderCheck c = check_folder((dir.path() / "card" / "Family Photos").string(), vol.probe);
  EXPECT_EQ(c.file_system, "exfat");
  EXPECT_EQ(c.refused, std::nullopt);
  EXPECT_FALSE(c.hard_links);
  EXPECT_EQ(c.warnings, Warnings{"no_hard_links"});
  EXPECT_EQ(c.total_bytes, 32768u * 16320u);
}

TEST(FolderCheck, NetworkVolumeWarnsOnlyOfTheNetworkThenOfTheCloud) {
  Probe p;
  p.volume = [](const fs::path&) {
    return qor_library::volume::VolumeInfo{"network", true, false};
  };
  p.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };

  FolderCheck c = check_folder("/mnt/share/Photos", p);
  EXPECT_EQ(c.warnings, Warnings{"network_drive"});
  EXPECT_FALSE(c.hard_links);
  EXPECT_EQ(c.refused, std::nullopt);

  c = check_folder("/home/me/Dropbox/Photos", p);
  EXPECT_EQ(c.warnings, (Warnings{"network_drive", "cloud_synced_folder"}));

  // Every warning, in its fixed order.
  p.volume = [](const fs::path&) {
    return qor_library::volume::VolumeInfo{"hfsplus", false, false};
  };
  p.env = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "ProgramData") return "/srv/data";
    return std::nullopt;
  };
  c = check_folder("/srv/data/iCloudDrive/x", p);
  EXPECT_EQ(c.warnings, (Warnings{"no_hard_links", "cloud_synced_folder", "inside_system_folder"}));
}

TEST(FolderCheck, RealExt4VolumeNeitherWarnsNorRefuses) {
  qor_testkit::TempDir dir("qor-setup");
  qor_testkit::TestDrive img(dir.path(), qor_testkit::DriveFs::ext4, 32);
  if (!img.mounted()) GTEST_SKIP() << img.why_not();

  const FolderCheck c =
      check_folder((img.point() / "Family Photos").string(), no_env(Probe::system()));
  EXPECT_EQ(c.file_system, "ext4");
  EXPECT_TRUE(c.hard_links);
  EXPECT_EQ(c.warnings, Warnings{});
  EXPECT_EQ(c.refused, std::nullopt);
  EXPECT_TRUE(c.writable);
  // Nothing else writes to this volume, so both numbers must agree.
  const auto [total, free] = python_statvfs(img.point());
  EXPECT_EQ(c.total_bytes, total);
  EXPECT_EQ(c.free_bytes, free);
  EXPECT_GT(c.free_bytes, 0u);
}

// Judges each folder in a child that has given up root for `nobody`'s uid
// and gid; bit i of the answer is `writable` of folder i.
int writable_as_nobody(const std::vector<std::string>& folders) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setgroups(0, nullptr) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(255);
    }
    Probe p;
    p.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    int bits = 0;
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (check_folder(folders[i], p).writable) bits |= 1 << i;
    }
    ::_exit(bits);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(FolderCheck, WriteBitsOfAnotherUsersFolderDoNotMakeItWritable) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  qor_testkit::TempDir dir("qor-setup");
  // The build tree may lie under root's closed home: everything the child
  // reads is in /tmp, opened up for it.
  fs::permissions(dir.path(), fs::perms(0755));
  const auto make = [&](const std::string& name, int mode) {
    fs::create_directories(dir.path() / name);
    fs::permissions(dir.path() / name, fs::perms(mode));
    return (dir.path() / name).string();
  };
  const std::string root_0755 = make("root-0755", 0755);
  const std::string open_0777 = make("open-0777", 0777);
  const std::string closed = make("closed-0700", 0700);
  fs::create_directories(fs::path(closed) / "inner");

  // The folder has write bits, so a judgement by bits alone says yes.
  struct stat st {};
  ASSERT_EQ(::stat(root_0755.c_str(), &st), 0);
  ASSERT_NE(st.st_mode & 0222, 0u);
  EXPECT_TRUE(check_folder(root_0755, Probe{}).writable);  // root may

  const int bits = writable_as_nobody({root_0755 + "/Family Photos", open_0777 + "/Family Photos",
                                       closed + "/inner/Family Photos"});
  ASSERT_NE(bits, 255) << "the child could not switch users";
  EXPECT_EQ(bits & 1, 0) << "a root-owned 0755 folder";
  EXPECT_EQ(bits & 2, 2) << "a folder everyone may write";
  // The closed folder's inside cannot be looked at: it is measured at the
  // closed folder itself, which this user may not write.
  EXPECT_EQ(bits & 4, 0) << "a folder behind one this user cannot enter";
}

TEST(FolderCheck, HardLinkFileSystemsByExactName) {
  for (std::string_view yes : {"xfs", "btrfs", "ntfs", "refs", "apfs", "ext4"})
    EXPECT_TRUE(has_hard_links(yes));
  for (std::string_view no :
       {"hfsplus", "exfat", "fat32", "network", "other", "EXT4", "ext3", ""}) {
    EXPECT_FALSE(has_hard_links(no)) << no;
  }
}

}  // namespace
}  // namespace qor_api::routes_setup
