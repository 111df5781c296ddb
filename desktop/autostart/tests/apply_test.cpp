#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "qor/desktop/autostart/apply.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace {

using namespace qor_desktop::autostart;
namespace fs = std::filesystem;

class ApplyTest : public ::testing::Test {
 protected:
  qor_testkit::TempDir tmp;
  fs::path folder = tmp.path() / "config" / "autostart";
  fs::path file = folder / "org.quorrel.Quorrel.desktop";
  std::string exe = "/opt/Quorrel 2/quorrel";
  StartAtSignIn s{folder, exe};

  std::optional<std::string> current() { return imp::read(folder, entry_name()).value(); }
};

TEST_F(ApplyTest, IdenticalEntryIsNotRewritten) {
  ASSERT_TRUE(s.apply_start_with_computer(true).has_value());
  EXPECT_EQ(current(), command_line(exe));
  const timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  struct stat before {};
  ::stat(file.c_str(), &before);

  ASSERT_TRUE(s.apply_start_with_computer(true).has_value());
  struct stat after {};
  ::stat(file.c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, 1'000'000'000);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST_F(ApplyTest, ForeignOrMalformedEntryIsOverwritten) {
  fs::create_directories(folder);
  for (std::string text : {"[Desktop Entry]\nExec=\"/opt/Quorrel 2/quorrel\" --autostart extra\n",
                           "[Desktop Entry]\nExec=/usr/bin/other-copy --autostart\n"}) {
    std::ofstream(file) << text;
    ASSERT_TRUE(s.apply_start_with_computer(true).has_value());
    EXPECT_EQ(current(), command_line(exe));
  }
}

TEST_F(ApplyTest, OffRemovesAndReportsWhetherAnythingWas) {
  EXPECT_EQ(s.remove_autostart(), false);
  ASSERT_TRUE(s.apply_start_with_computer(true).has_value());
  ASSERT_TRUE(s.apply_start_with_computer(false).has_value());
  EXPECT_FALSE(fs::exists(file));
  ASSERT_TRUE(s.apply_start_with_computer(true).has_value());
  EXPECT_EQ(s.remove_autostart(), true);
}

TEST_F(ApplyTest, QueuedRemovalIsSkippedAfterALaterOn) {
  const auto queued = s.queue_removal();
  ASSERT_TRUE(s.apply_start_with_computer(true).has_value());
  EXPECT_FALSE(s.run_if_not_stale(queued));
  EXPECT_TRUE(fs::exists(file));
  // Not overtaken: it runs.
  EXPECT_TRUE(s.run_if_not_stale(s.queue_removal()));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ApplyTest, TrashedCopyRemovesOnlyItsOwnEntry) {
  StartAtSignIn other(folder, std::string("/usr/bin/quorrel"));
  ASSERT_TRUE(other.apply_start_with_computer(true).has_value());
  EXPECT_EQ(s.remove_autostart_of_trashed_copy(), false);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(other.remove_autostart_of_trashed_copy(), true);
  EXPECT_FALSE(fs::exists(file));
}

TEST(Apply, NoFolderOrNoExecutable) {
  StartAtSignIn none(std::nullopt, std::string("/usr/bin/quorrel"));
  EXPECT_EQ(none.write_start_at_sign_in().error(), kNoMechanism);
  EXPECT_EQ(none.remove_autostart(), false);
  StartAtSignIn lost(fs::path("/nowhere"), std::unexpected(std::string("no executable path")));
  EXPECT_EQ(lost.write_start_at_sign_in().error(), "no executable path");
}

}  // namespace
