/*
 * Checks the guard's decisions against a fake volume: when it warns, stops and runs again, and how
 * the marker file follows a stop. Each test sets the free space and then asks the guard, since the
 * level moves only when the guard looks at the volume. Tests that drop one guard and build another
 * over the same marker path play a restart. Levels depend on history as well as on free space, so
 * the order of the steps within a test matters.
 */
#include "qor/library/diskguard/guard.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "fake_space.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_library::diskguard {
namespace {

namespace fs = std::filesystem;
using testing::expect_disk_full;
using testing::FakeSpace;
using testing::GiB;
using testing::outcome;

// About 93 GiB: 2 % of it is 2 GB, so the 10 GiB size decides the reserve, and reserve plus resume
// margin (15 GiB) stay below half the volume, so nothing is shrunk.
constexpr std::uint64_t total = 100'000'000'000;  // reserve 10 GiB, warning below 25 GiB of room

class DiskGuardTest : public ::testing::Test {
 protected:
  DiskGuard make(DiskGuardSettings settings = {}) {
    return DiskGuard(dir.path(), settings, space, clock);
  }
  DiskGuard make_with_marker(DiskGuardSettings settings = {}) {
    return DiskGuard::with_stop_marker(make(settings), marker);
  }
  // A failed reading is reported and yields a default status, so the caller never touches a
  // missing value.
  DiskStatus status(const DiskGuard& g) {
    auto s = g.status();
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(DiskStatus{});
  }

  qor_testkit::TempDir dir{"qor-diskguard"};
  // Built from dir, so it must be declared after it. Neither parent folder exists yet; writing the
  // marker has to make them.
  fs::path marker = dir.path() / ".qor" / "cache" / std::string(stop_marker_name);
  std::shared_ptr<FakeSpace> space = std::make_shared<FakeSpace>(total, 15 * GiB);
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
};

TEST_F(DiskGuardTest, RoomAboveTheReserveDecidesEachWrite) {
  DiskGuard g = make();
  // 15 GiB free less the 10 GiB reserve leaves 5 GiB of room, below the 25 GiB warning margin,
  // hence Low.
  EXPECT_EQ(status(g),
            (DiskStatus{total, 15 * GiB, 10 * GiB, 5 * GiB, 0, 5 * GiB, DiskLevel::Low}));
  expect_disk_full(g.check(6 * GiB), 15 * GiB, 6 * GiB, 10 * GiB);
  EXPECT_TRUE(g.check(4 * GiB).has_value());
  // A write that takes exactly the whole room is still allowed.
  EXPECT_TRUE(g.check(5 * GiB).has_value());
  EXPECT_EQ(g.reserved(), 0u);  // check holds nothing

  // 35 - 10 = 25 GiB of room equals the warning margin, which is still Ok; one byte less is Low.
  space->set_available(35 * GiB);
  EXPECT_EQ(status(g).level, DiskLevel::Ok);
  space->set_available(35 * GiB - 1);
  EXPECT_EQ(status(g).level, DiskLevel::Low);
}

TEST_F(DiskGuardTest, StopsBelowTheReserveAndRunsAgainFiveGiBAbove) {
  DiskGuard g = make_with_marker();
  EXPECT_EQ(status(g).level, DiskLevel::Low);
  EXPECT_FALSE(fs::exists(marker));

  space->set_available(9 * GiB);
  // Free space is 1 GiB below the reserve, and the room stays at 0 instead of wrapping.
  EXPECT_EQ(status(g), (DiskStatus{total, 9 * GiB, 10 * GiB, 5 * GiB, 0, 0, DiskLevel::Stopped}));
  EXPECT_EQ(qor_testkit::read_file(marker), "the disk guard stopped transfers\n");
  EXPECT_EQ(qor_testkit::read_file(marker).size(), 33u);

  // Back above the reserve but not yet 5 GiB above it: still stopped, even
  // for a write that would fit.
  space->set_available(14 * GiB);
  EXPECT_EQ(status(g).level, DiskLevel::Stopped);
  expect_disk_full(g.check(1), 14 * GiB, 1, 10 * GiB);
  // One byte short of reserve plus resume margin, 10 + 5 GiB; the stop lifts at exactly 15 GiB.
  space->set_available(15 * GiB - 1);
  EXPECT_EQ(status(g).level, DiskLevel::Stopped);
  EXPECT_TRUE(fs::exists(marker));

  space->set_available(15 * GiB);
  EXPECT_EQ(status(g),
            (DiskStatus{total, 15 * GiB, 10 * GiB, 5 * GiB, 0, 5 * GiB, DiskLevel::Low}));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(g.check(GiB).has_value());
}

// A volume too small for the full margins says the shrunk resume level in
// its status, and that is where its stop lifts.
TEST_F(DiskGuardTest, SmallVolumeSaysWhereItsStopLifts) {
  auto small = std::make_shared<FakeSpace>(4 * GiB, GiB);
  DiskGuard g(dir.path(), DiskGuardSettings{}, small, clock);
  const Margins m = margins_for(4 * GiB, DiskGuardSettings{});
  const DiskStatus s = status(g);
  EXPECT_EQ(s.level, DiskLevel::Stopped);
  EXPECT_EQ(s.reserve, 4 * GiB / 3);
  EXPECT_EQ(s.resume, 2 * GiB / 3);
  EXPECT_EQ(s.resume, m.resume);
  // Both parts were cut toward zero, so their sum is one byte less than 2 GiB, half the volume.
  // The stop must lift at this sum, not at the full 15 GiB, which the volume could never reach.
  small->set_available(s.reserve + s.resume - 1);
  EXPECT_EQ(status(g).level, DiskLevel::Stopped);
  small->set_available(s.reserve + s.resume);
  EXPECT_NE(status(g).level, DiskLevel::Stopped);
}

// 9 GiB stops the guard and writes the marker. 12 GiB is above the reserve but below the 15 GiB
// that lifts the stop, so the second look finds the guard still stopped and must write the deleted
// marker again.
TEST_F(DiskGuardTest, MarkerRemovedByHandIsBackAfterTheNextLook) {
  const std::function<void(const DiskGuard&)> looks[] = {
      [](const DiskGuard& g) { (void)g.check(1); },
      [](const DiskGuard& g) { (void)g.accept(1); },
      [](const DiskGuard& g) { (void)g.status(); },
  };
  for (const auto& look : looks) {
    space->set_available(9 * GiB);
    DiskGuard g = make_with_marker();
    look(g);
    ASSERT_TRUE(fs::exists(marker));
    fs::remove(marker);
    space->set_available(12 * GiB);
    look(g);
    EXPECT_EQ(qor_testkit::read_file(marker), stop_marker_text);
    // The next guard has to start without a marker, so that its own first look is what creates it.
    fs::remove(marker);
  }
}

TEST_F(DiskGuardTest, StopSurvivesARestart) {
  space->set_available(9 * GiB);
  {
    DiskGuard first = make_with_marker();
    EXPECT_EQ(status(first).level, DiskLevel::Stopped);
  }
  // The volume has room again, but not the resume margin.
  space->set_available(14 * GiB);
  // The first guard is gone, so the marker file is the one thing that carries the stop over.
  DiskGuard second = make_with_marker();
  EXPECT_EQ(status(second).level, DiskLevel::Stopped);
  expect_disk_full(second.check(1), 14 * GiB, 1, 10 * GiB);
  space->set_available(15 * GiB);
  EXPECT_EQ(status(second).level, DiskLevel::Low);
  EXPECT_FALSE(fs::exists(marker));

  // Without the marker the same volume starts running.
  space->set_available(14 * GiB);
  // Lifting the stop removed the marker. 14 GiB is above the reserve, so a guard with no stop
  // behind it is merely Low at a level where the stopped one refused writes.
  EXPECT_EQ(status(make_with_marker()).level, DiskLevel::Low);
}

TEST_F(DiskGuardTest, OnlyAMarkerFileStartsAGuardStopped) {
  fs::create_directories(marker);  // a folder under the marker's name
  DiskGuard g = make_with_marker();
  EXPECT_EQ(status(g).level, DiskLevel::Low);
  // Writing and removing the marker fail; the guard works on regardless and
  // leaves the folder alone.
  space->set_available(9 * GiB);
  // Opening a folder for writing fails, and unlink does not remove folders, so the stop lives in
  // memory alone.
  EXPECT_EQ(status(g).level, DiskLevel::Stopped);
  space->set_available(20 * GiB);
  EXPECT_EQ(status(g).level, DiskLevel::Low);
  EXPECT_TRUE(fs::is_directory(marker));
}

TEST_F(DiskGuardTest, MarkerThatCannotBeWrittenFailsNothing) {
  qor_testkit::write_file(dir.path() / "file", "x");
  // Changed before the guard is made, which receives the path then. The folder "file" cannot be
  // created over a regular file, so opening the marker fails too.
  marker = dir.path() / "file" / "disk-full";  // its parent is a file
  DiskGuard g = make_with_marker();
  space->set_available(9 * GiB);
  EXPECT_EQ(status(g).level, DiskLevel::Stopped);
  expect_disk_full(g.check(1), 9 * GiB, 1, 10 * GiB);
  space->set_available(15 * GiB);
  EXPECT_TRUE(g.check(1).has_value());
}

TEST_F(DiskGuardTest, WithoutAMarkerOnlyTheFlagChanges) {
  DiskGuard g = make();
  space->set_available(9 * GiB);
  EXPECT_EQ(status(g).level, DiskLevel::Stopped);
  space->set_available(14 * GiB);
  EXPECT_EQ(status(g).level, DiskLevel::Stopped);
  // The fixture's marker path lies inside this folder, so a marker written without being asked for
  // would show up here.
  EXPECT_TRUE(fs::is_empty(dir.path()));
  space->set_available(15 * GiB);
  EXPECT_EQ(status(g).level, DiskLevel::Low);
}

// NaN and negative settings count as 0. With a reserve of 0 no free space is below it, not even 0
// bytes, and with a warning margin of 0 the level stays Ok. The resume margin is a constant, so
// the status still says 5 GiB.
TEST_F(DiskGuardTest, UnusableSettingsNeverStop) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const DiskGuardSettings& settings :
       {DiskGuardSettings{nan, nan, nan}, DiskGuardSettings{-2, -10, -25}}) {
    DiskGuard g = DiskGuard::with_stop_marker(make(settings), marker);
    for (std::uint64_t avail : {std::uint64_t{0}, std::uint64_t{1}, 3 * GiB, total}) {
      space->set_available(avail);
      EXPECT_EQ(status(g), (DiskStatus{total, avail, 0, 5 * GiB, 0, avail, DiskLevel::Ok}));
      EXPECT_TRUE(g.check(avail).has_value());
    }
    EXPECT_FALSE(fs::exists(marker));
  }
}

TEST_F(DiskGuardTest, FailedReadingChangesNothing) {
  DiskGuard g = make_with_marker();
  space->set_available(9 * GiB);
  EXPECT_EQ(status(g).level, DiskLevel::Stopped);
  // Enough to lift the stop if it could be read; the marker must stay because the reading fails.
  space->set_available(40 * GiB);
  space->fail(std::make_error_code(std::errc::io_error));
  for (const Result<void>& r : {g.check(1), outcome(g.accept(1)), outcome(g.status())}) {
    ASSERT_FALSE(r.has_value());
    const auto* io = r.error().get_if<IndexError::Io>();
    ASSERT_NE(io, nullptr) << r.error().debug();
    EXPECT_EQ(io->op, "free space");
    EXPECT_EQ(io->path, dir.path());
    EXPECT_EQ(io->error, std::errc::io_error);
  }
  EXPECT_EQ(g.reserved(), 0u);
  EXPECT_TRUE(fs::exists(marker));
  // The reading works again: 40 - 10 = 30 GiB of room lifts the stop and clears the warning
  // margin.
  space->fail({});
  EXPECT_EQ(status(g).level, DiskLevel::Ok);
}

TEST_F(DiskGuardTest, VeryLargeRequestsSaturate) {
  constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  DiskGuard g = make();
  // Held to the end of the test so that the sums below start from 1 GiB. Adding the largest count
  // to it would wrap to 1 GiB - 1, which fits the 5 GiB of room; saturating keeps the request
  // refused.
  auto held = g.accept(GiB);
  ASSERT_TRUE(held.has_value());
  expect_disk_full(g.check(max64), 15 * GiB, max64, 10 * GiB);
  expect_disk_full(outcome(g.accept(max64)), 15 * GiB, max64, 10 * GiB);
  EXPECT_EQ(g.reserved(), GiB);
}

}  // namespace
}  // namespace qor_library::diskguard
