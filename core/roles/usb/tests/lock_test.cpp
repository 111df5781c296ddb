/*
 * Checks that one copy at a time can hold a drive's lock file. Locks are taken through DriveLock
 * in this process and probed from outside with the flock tool, on three file systems. The
 * remaining tests cover a read-only drive and links or a FIFO in the lock's place. The layout must
 * exist before a lock is taken.
 */
#include "qor/roles/usb/lock.hpp"

#include <gtest/gtest.h>

#include "drive_test_util.hpp"
#include "qor/roles/usb/layout.hpp"

namespace lock_test {
namespace {

using namespace qor_roles::usb;
using namespace usb_test;
using qor_testkit::DriveFs;

qor_record::ids::DeviceId device() {
  qor_record::ids::DeviceId d;
  d.bytes.fill(0x42);
  return d;
}

// The clock value ends up as started_ms in the lock file, which is how a test can predict the
// whole line.
std::expected<DriveLock, MirrorError> take(const fs::path& lock, std::uint64_t ms = 1234) {
  const auto clock = qor_clock::ManualClock::shared(ms);
  return DriveLock::acquire(lock, qor_files::SafeFs::make(clock), *clock, device());
}

// With -n the tool fails at once instead of waiting. When it gets the lock it runs "true" and
// exits, which frees the lock again.
bool outside_flock_free(const fs::path& lock) {
  return qor_testkit::run_command("flock -n " + q(lock) + " true").status == 0;
}

class LockOnEachDrive : public ::testing::TestWithParam<DriveFs> {};

TEST_P(LockOnEachDrive, OneHolderAtATimeAcrossHandlesAndProcesses) {
  USB_TEST_DRIVE(dir, drive, GetParam());
  const DriveLayout layout(drive.point());
  ASSERT_TRUE(layout.ensure(safe_fs()));
  // Old content of a run that crashed.
  put(layout.lock,
      "{\"v\":1,\"device\":\"dold\",\"pid\":1,\"started_ms\":1,\"and "
      "more\":\"xxxxxxxxxxxxxxx\"}\n");
  {
    // Leftover content does not block a new holder; only a live lock does.
    auto first = take(layout.lock, 5555);
    ASSERT_TRUE(first) << first.error().message();
    // An flock belongs to the open file, not to the process, so a second open conflicts even
    // inside the same process.
    auto second = take(layout.lock);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code(), "already_copying");
    EXPECT_FALSE(outside_flock_free(layout.lock));
    const auto line = qor_testkit::read_file(layout.lock);
    // The comparison covers the whole file, so any remains of the old content after the new line
    // would fail it.
    EXPECT_EQ(line, "{\"v\":1,\"device\":\"" + device().text() +
                        "\",\"pid\":" + std::to_string(::getpid()) + ",\"started_ms\":5555}\n");
    const auto jq =
        qor_testkit::run_command("jq -r '.v,.device,.pid,.started_ms' " + q(layout.lock));
    EXPECT_EQ(jq.out, "1\n" + device().text() + "\n" + std::to_string(::getpid()) + "\n5555\n");
  }
  // Leaving the block destroyed the first lock, which releases it.
  EXPECT_TRUE(outside_flock_free(layout.lock));
  auto again = take(layout.lock);
  EXPECT_TRUE(again) << again.error().message();
  EXPECT_TRUE(fs::exists(layout.lock));
}

INSTANTIATE_TEST_SUITE_P(Drives, LockOnEachDrive,
                         ::testing::Values(DriveFs::ext4, DriveFs::exfat, DriveFs::fat32),
                         [](const auto& info) { return qor_testkit::drive_fs_name(info.param); });

TEST(DriveLock, AReadOnlyDriveFailsAtOpen) {
  USB_TEST_DRIVE(dir, drive, DriveFs::ext4);
  const DriveLayout layout(drive.point());
  ASSERT_TRUE(layout.ensure(safe_fs()));
  // Remounted only now, because ensure() has to write its folders first.
  ASSERT_TRUE(drive.remount_read_only());
  auto lock = take(layout.lock);
  ASSERT_FALSE(lock);
  // index() is null for errors that do not wrap an IndexError, so it is checked before use.
  ASSERT_NE(lock.error().index(), nullptr);
  const auto* io = lock.error().index()->get_if<IndexError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->op, "open");
  EXPECT_EQ(io->error, std::errc::read_only_file_system);
}

TEST(DriveLock, ALinkOrOtherFileInTheLocksPlaceIsRefused) {
  qor_testkit::TempDir dir("qor-usb");
  const DriveLayout layout(dir.path() / "m");
  ASSERT_TRUE(layout.ensure(safe_fs()));
  const fs::path outside = dir.path() / "precious.txt";
  put(outside, "keep me");
  // Were the link followed, the holder's line would replace the content of precious.txt.
  fs::create_symlink(outside, layout.lock);
  auto lock = take(layout.lock);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().index()->get_if<IndexError::Io>()->op, "open");
  EXPECT_EQ(qor_testkit::read_file(outside), "keep me");

  fs::remove(layout.lock);
  ASSERT_EQ(::mkfifo(layout.lock.c_str(), 0600), 0);
  lock = take(layout.lock);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().index()->get_if<IndexError::Io>()->op, "open");

  // The hidden folder itself a link: nothing is created through it.
  fs::remove(layout.lock);
  // The real .qor folder has to go before a link can take its name.
  fs::remove_all(layout.qor);
  fs::create_directories(dir.path() / "elsewhere");
  fs::create_directory_symlink(dir.path() / "elsewhere", layout.qor);
  lock = take(layout.lock);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace lock_test
