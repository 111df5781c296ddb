/*
 * Checks examine and the small system helpers around it. with_table swaps in an invented mount
 * table while paths are still resolved, and their device numbers and space still read, on the real
 * file system, so a test can combine temporary folders with made-up mount lines. The last test
 * replaces the space read as well, to cover a read that hangs, one that answers and one that
 * fails.
 */
#include "qor/volumes/probe.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include <algorithm>
#include <cstdint>
#include <fstream>

#include "qor/testkit/temp_dir.hpp"

namespace {

using namespace qor_volumes;
namespace fs = std::filesystem;

Sources with_table(std::function<std::optional<std::string>()> table) {
  Sources s = Sources::system();
  s.mount_table = std::move(table);
  return s;
}

TEST(Probe, SystemMountTableHoldsTheRoot) {
  const auto text = read_kernel_text("/proc/self/mountinfo");
  ASSERT_TRUE(text);
  const auto facts = examine(Sources::system(), "/");
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->mount.mount_point, "/");
  struct statvfs st {};
  // Only the total is compared, since free space can change between the two reads.
  ASSERT_EQ(::statvfs("/", &st), 0);
  EXPECT_EQ(facts->total_bytes, std::uint64_t{st.f_frsize} * st.f_blocks);
  EXPECT_FALSE(read_kernel_text("/proc/self/no-such-file"));
}

TEST(Probe, ThePathIsResolvedBeforeItsMountIsLookedUp) {
  qor_testkit::TempDir dir("qor-volumes");
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "card" / "DCIM");
  fs::create_symlink(real / "card", real / "link");
  const std::string table =
      "1 0 0:2 / / rw - ext4 /dev/vda rw\n"
      "9 1 8:17 / " +
      (real / "card").string() + " ro - vfat /dev/sdb1 rw\n";
  const auto s = with_table([&] { return table; });
  // The path goes through link, which no mount line names; only once it is resolved to card/DCIM
  // does mount 9 match. By its text alone it would fall to the root mount.
  const auto facts = examine(s, (real / "link" / "DCIM").string());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->mount.id, 9u);
  EXPECT_EQ(facts->mount.fs_type, "vfat");
  EXPECT_TRUE(facts->read_only);
  EXPECT_EQ(examine(s, real.string())->mount.id, 1u);
}

TEST(Probe, AMountHiddenByALaterMountAboveItIsNotTheAnswer) {
  qor_testkit::TempDir dir("qor-volumes");
  const fs::path top = fs::canonical(dir.path());
  fs::create_directories(top / "a" / "b");
  struct stat st {};
  ASSERT_EQ(::stat(top.c_str(), &st), 0);
  // Major number 0 marks an anonymous device, which does not override the choice by length; a/b,
  // the longest mount point, would then win and the expectation below could not hold.
  if (major(st.st_dev) == 0) GTEST_SKIP() << "the temporary folder has no device number to go by";
  const std::string real_device =
      std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  // a/b was mounted first, then a on top of it: a/b is out of sight and the
  // path lies on a's file system, which is this folder's own.
  const std::string table =
      "1 0 0:2 / / rw - ext4 /dev/vda rw\n"
      "8 1 8:17 / " +
      (top / "a" / "b").string() +
      " rw - vfat /dev/sdb1 rw\n"
      "9 1 " +
      real_device + " / " + (top / "a").string() + " rw - ext4 /dev/x rw\n";
  // Length alone would pick mount 8; the device number from stat matches mount 9, which also lies
  // above the path.
  const auto facts = examine(with_table([&] { return table; }), (top / "a" / "b").string());
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->mount.id, 9u);
}

TEST(Probe, NothingForPathsThatCannotBeLookedUp) {
  qor_testkit::TempDir dir("qor-volumes");
  const std::string table = "1 0 0:2 / / rw - ext4 /dev/vda rw\n";
  const auto s = with_table([&] { return table; });
  // The explicit length keeps the NUL inside the string; handed on as a C string, the path would
  // be cut to /tm.
  EXPECT_FALSE(examine(s, std::string("/tm\0p", 5)));
  EXPECT_FALSE(examine(s, ""));
  EXPECT_FALSE(examine(s, (dir.path() / "missing").string()));
  EXPECT_FALSE(examine(with_table([] { return std::nullopt; }), "/"));
  EXPECT_FALSE(examine(with_table([] { return std::string("garbage"); }), "/"));
  // An empty std::function throws when called, so the lookup has to test for it first and give
  // nothing.
  EXPECT_FALSE(examine(with_table({}), "/"));
}

TEST(Probe, AMountThatChangesBetweenTwoReadsGivesNothing) {
  qor_testkit::TempDir dir("qor-volumes");
  const std::string point = fs::canonical(dir.path()).string();
  const std::string root = "1 0 0:2 / / rw - ext4 /dev/vda rw\n";
  const std::string with_stick = root + "9 1 8:17 / " + point + " rw - vfat /dev/sdb1 rw\n";
  int reads = 0;
  // The stick is there at the first read and gone at the second.
  const auto s =
      with_table([&]() -> std::optional<std::string> { return ++reads == 1 ? with_stick : root; });
  // The first table gives mount 9 and the second mount 1, so the answer is dropped even though the
  // root would still hold the path.
  EXPECT_FALSE(examine(s, point));
  EXPECT_EQ(reads, 2);
}

TEST(Probe, SaturatingProduct) {
  EXPECT_EQ(saturating_product(4096, 1000), 4096000u);
  // Wrapping around would give 2^63 - 3 here, a believable but wrong size; the largest value is
  // returned instead.
  EXPECT_EQ(saturating_product(UINT64_MAX / 2, 3), UINT64_MAX);
  EXPECT_EQ(saturating_product(0, UINT64_MAX), 0u);
}

TEST(Probe, FolderEntriesWithLinksMarked) {
  qor_testkit::TempDir dir("qor-volumes");
  fs::create_directories(dir.path() / "Card");
  fs::create_directories(dir.path() / "odd\nname\\x");
  fs::create_symlink("/", dir.path() / "root-link");
  auto entries = list_folder(dir.path()).value();
  // Directory order is not specified, so the entries are sorted before they are checked by index.
  std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.name < b.name; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "Card");
  EXPECT_FALSE(entries[0].symlink);
  EXPECT_EQ(entries[0].path, (dir.path() / "Card").string());
  EXPECT_EQ(entries[1].name, "odd\nname\\x");
  EXPECT_TRUE(entries[2].symlink);
  EXPECT_FALSE(list_folder(dir.path() / "missing"));
}

TEST(Probe, SystemVolumeRootsNameTheUser) {
  const auto user = effective_user_name();
  ASSERT_TRUE(user);
  const auto roots = VolumeRoots::system();
  EXPECT_EQ(roots.entry_folders,
            (std::vector<std::string>{"/media/" + *user, "/run/media/" + *user}));
  EXPECT_EQ(roots.mount_folders, (std::vector<std::string>{"/media", "/mnt"}));
}

}  // namespace
// mount with the space unknown once the limit has passed, and is not held.
// A read that answers in time gives its numbers; one that fails, nothing.
TEST(Probe, ASpaceReadThatNeverReturnsGivesTheSpaceAsUnknown) {
  Sources s = Sources::system();
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::atomic<int> asked{0};
  s.space = [released, &asked](const std::string&) -> std::optional<SpaceNumbers> {
    asked.fetch_add(1);
    released.wait();  // as a hung mount: until the test ends
    return std::nullopt;
  };
  // With no time allowed the wait gives up at once, and the reader cannot have finished, because
  // it blocks until the promise is fulfilled.
  s.space_limit = std::chrono::milliseconds(0);
  const auto facts = examine(s, "/");
  // This comes before the assertions because a failing ASSERT_TRUE returns from the test. Once
  // released, the reader can end and take itself out of the count of hung reads.
  release->set_value();
  ASSERT_TRUE(facts);
  EXPECT_FALSE(facts->space_known);
  EXPECT_EQ(facts->total_bytes, 0u);
  EXPECT_EQ(facts->free_bytes, 0u);
  EXPECT_EQ(facts->mount.mount_point, "/");

  s.space_limit = std::chrono::minutes(1);
  s.space = [](const std::string& path) -> std::optional<SpaceNumbers> {
    if (path != "/") return std::nullopt;
    // 4096 * 1000 is 4,096,000 bytes in all and 4096 * 10 is 40,960 free; the true flag makes the
    // result read-only whatever the mount options say.
    return SpaceNumbers{4096, 1000, 10, true};
  };
  const auto answered = examine(s, "/");
  ASSERT_TRUE(answered);
  EXPECT_TRUE(answered->space_known);
  EXPECT_EQ(answered->total_bytes, 4'096'000u);
  EXPECT_EQ(answered->free_bytes, 40'960u);
  EXPECT_TRUE(answered->read_only);

  s.space = [](const std::string&) -> std::optional<SpaceNumbers> { return std::nullopt; };
  EXPECT_FALSE(examine(s, "/"));
}
