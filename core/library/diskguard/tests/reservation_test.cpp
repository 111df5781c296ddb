#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fake_space.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/library/diskguard/guard.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_library::diskguard {
namespace reservation_test {
namespace {

using namespace std::chrono_literals;
using testing::expect_disk_full;
using testing::FakeSpace;
using testing::GiB;
using testing::outcome;

constexpr std::uint64_t total = 100'000'000'000;  // reserve 10 GiB
constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

class ReservationTest : public ::testing::Test {
 protected:
  Reservation accept(std::uint64_t bytes) {
    auto r = guard.accept(bytes);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return std::move(r).value();
  }

  qor_testkit::TempDir dir{"qor-diskguard"};
  std::shared_ptr<FakeSpace> space = std::make_shared<FakeSpace>(total, 15 * GiB);
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  DiskGuard guard{dir.path(), DiskGuardSettings{}, space, clock};
};

TEST_F(ReservationTest, HeldRoomCountsAgainstTheNextWrite) {
  Reservation first = accept(3 * GiB);
  EXPECT_EQ(guard.reserved(), 3 * GiB);
  expect_disk_full(outcome(guard.accept(3 * GiB)), 15 * GiB, 6 * GiB, 10 * GiB);
  EXPECT_EQ(guard.reserved(), 3 * GiB);  // a refusal holds nothing
  Reservation fits = accept(2 * GiB);
  EXPECT_EQ(guard.reserved(), 5 * GiB);
  auto s = guard.status();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(*s, (DiskStatus{total, 15 * GiB, 10 * GiB, 5 * GiB, 5 * GiB, 0, DiskLevel::Low}));
}

TEST_F(ReservationTest, WritingMoreThanHeldGivesBackOnlyWhatWasHeld) {
  Reservation other = accept(1000);
  Reservation r = accept(100);
  EXPECT_EQ(guard.reserved(), 1100u);
  ASSERT_TRUE(r.wrote(150).has_value());
  EXPECT_EQ(r.left(), 0u);
  EXPECT_EQ(guard.reserved(), 1000u);
  ASSERT_TRUE(r.wrote(50).has_value());
  EXPECT_EQ(guard.reserved(), 1000u);
}

TEST_F(ReservationTest, EndingGivesBackWhatIsLeft) {
  Reservation kept = accept(7);
  {
    Reservation r = accept(100);
    ASSERT_TRUE(r.wrote(30).has_value());
    EXPECT_EQ(guard.reserved(), 77u);
  }
  EXPECT_EQ(guard.reserved(), 7u);
  {
    Reservation r = accept(100);
    Reservation moved = std::move(r);  // one owner gives back, once
    Reservation target = accept(50);
    target = std::move(moved);  // the 50 go back at once
    EXPECT_EQ(guard.reserved(), 107u);
  }
  EXPECT_EQ(guard.reserved(), 7u);
}

TEST_F(ReservationTest, OutlivesItsGuard) {
  std::optional<Reservation> r;
  {
    DiskGuard local(dir.path(), DiskGuardSettings{}, space, clock);
    r.emplace(local.accept(GiB).value());
  }
  clock->advance(10s);
  EXPECT_TRUE(r->wrote(GiB).has_value());
  r.reset();
}

TEST_F(ReservationTest, LooksAtTheVolumeEvery256MiBOr10Seconds) {
  Reservation r = accept(4 * GiB);
  const int before = space->reads();
  ASSERT_TRUE(r.wrote(256 * MiB - 1).has_value());
  EXPECT_EQ(space->reads(), before);
  ASSERT_TRUE(r.wrote(1).has_value());
  EXPECT_EQ(space->reads(), before + 1);

  // The count starts again after each look.
  ASSERT_TRUE(r.wrote(200 * MiB).has_value());
  clock->advance(9999ms);
  ASSERT_TRUE(r.wrote(1).has_value());
  EXPECT_EQ(space->reads(), before + 1);
  clock->advance(1ms);
  ASSERT_TRUE(r.wrote(1).has_value());
  EXPECT_EQ(space->reads(), before + 2);
  ASSERT_TRUE(r.wrote(200 * MiB).has_value());
  EXPECT_EQ(space->reads(), before + 2);
}

// A monotonic source that a test may move anywhere, even backwards, as a
// faulty platform clock might.
class SettableClock final : public qor_clock::Clock {
 public:
  std::string describe() const override { return "SettableClock"; }
  std::uint64_t wall_ms() const override { return 0; }
  qor_clock::MonoTime monotonic() const override {
    return qor_clock::MonoTime::from_parts(secs_.load(), 0);
  }
  void set_secs(std::uint64_t secs) { secs_.store(secs); }

 private:
  std::atomic<std::uint64_t> secs_{100};
};

TEST_F(ReservationTest, ClockGoingBackCountsAsNoTime) {
  auto settable = std::make_shared<SettableClock>();
  DiskGuard g(dir.path(), DiskGuardSettings{}, space, settable);
  Reservation r = g.accept(GiB).value();
  const int before = space->reads();
  settable->set_secs(50);  // back by 50 s
  ASSERT_TRUE(r.wrote(1).has_value());
  settable->set_secs(109);
  ASSERT_TRUE(r.wrote(1).has_value());
  EXPECT_EQ(space->reads(), before);
  settable->set_secs(110);  // 10 s after the look at 100
  ASSERT_TRUE(r.wrote(1).has_value());
  EXPECT_EQ(space->reads(), before + 1);
}

TEST_F(ReservationTest, RunningWriteEndsOnlyBelowTheReserve) {
  Reservation r = accept(GiB);
  // Someone else fills the volume: the guard stops.
  space->set_available(10 * GiB);
  ASSERT_EQ(guard.status()->level, DiskLevel::Stopped);  // 10 GiB less the 1 GiB held

  // Back between the reserve and the resume margin: still stopped for new
  // writes, but the running one goes on.
  space->set_available(12 * GiB);
  clock->advance(10s);
  EXPECT_TRUE(r.wrote(MiB).has_value());
  EXPECT_FALSE(guard.check(1).has_value());

  space->set_available(10 * GiB + 100 * MiB);  // less the 1023 MiB still held
  clock->advance(10s);
  expect_disk_full(r.wrote(MiB), 10 * GiB + 100 * MiB, GiB - 2 * MiB, 10 * GiB);

  // The refused reservation still holds its rest until the writer drops it.
  EXPECT_EQ(r.left(), GiB - 2 * MiB);
  EXPECT_EQ(guard.reserved(), GiB - 2 * MiB);
  { Reservation dropped = std::move(r); }
  EXPECT_EQ(guard.reserved(), 0u);
}

TEST_F(ReservationTest, FailedLookIsReported) {
  Reservation r = accept(GiB);
  space->fail(std::make_error_code(std::errc::io_error));
  auto failed = r.wrote(256 * MiB);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), "io_error");
  EXPECT_EQ(r.left(), GiB - 256 * MiB);
  // The next piece waits for the next look instead of asking again at once.
  space->fail({});
  EXPECT_TRUE(r.wrote(1).has_value());
}

TEST_F(ReservationTest, ManyWritersOnOneGuard) {
  space->set_available(1000 * GiB);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto r = guard.accept(64 * MiB);
        ASSERT_TRUE(r.has_value());
        for (int piece = 0; piece < 4; ++piece) ASSERT_TRUE(r->wrote(8 * MiB).has_value());
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(guard.reserved(), 0u);
}

}  // namespace
}  // namespace reservation_test
}  // namespace qor_library::diskguard
