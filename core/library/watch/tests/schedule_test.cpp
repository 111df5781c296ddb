#include "qor/library/watch/schedule.hpp"

#include <gtest/gtest.h>

#include "times.hpp"

namespace qor_library::watch {
namespace {

using testing::at_ms;
using testing::at_s;
using testing::wall_at_ms;

TEST(RescanSchedule, FirstPollWithoutARescanAsksForTheFirst) {
  RescanSchedule s;
  EXPECT_EQ(s.poll(at_s(0), wall_at_ms(0)), RescanReason::First);
  // Until a rescan is recorded, each poll asks again.
  EXPECT_EQ(s.poll(at_s(1), wall_at_ms(1000)), RescanReason::First);
  s.last_rescan = at_s(1);
  EXPECT_EQ(s.poll(at_s(2), wall_at_ms(2000)), std::nullopt);
}

TEST(RescanSchedule, GapsOnEitherClockMeanAWake) {
  struct Case {
    const char* what;
    std::uint64_t mono_ms;  // monotonic time from the first poll to the second
    std::int64_t wall_ms;   // wall time between them
    bool wake;
  };
  const Case cases[] = {
      {"121 s on both clocks", 121'000, 121'000, true},
      {"exactly 120 s on both clocks", 120'000, 120'000, false},
      {"120.001 s on the monotonic clock", 120'001, 120'001, true},
      {"the wall clock 3 minutes on, monotonic 10 s (a suspend)", 10'000, 180'000, true},
      {"the wall clock 120 s ahead of the monotonic", 10'000, 130'000, false},
      {"the wall clock 120.001 s ahead", 10'000, 130'001, true},
      {"the wall clock set back an hour", 10'000, -3'600'000, false},
      {"an ordinary turn", 500, 500, false},
  };
  for (const auto& c : cases) {
    RescanSchedule s;
    s.last_rescan = at_s(0);
    ASSERT_EQ(s.poll(at_s(0), wall_at_ms(3'600'000)), std::nullopt) << c.what;
    const auto got = s.poll(
        at_ms(c.mono_ms),
        static_cast<std::uint64_t>(static_cast<std::int64_t>(wall_at_ms(3'600'000)) + c.wall_ms));
    EXPECT_EQ(got, c.wake ? std::optional(RescanReason::Wake) : std::nullopt) << c.what;
    // The wake is reported once: the poll is recorded either way.
    EXPECT_EQ(s.last_poll, at_ms(c.mono_ms)) << c.what;
  }
}

TEST(RescanSchedule, TheWatchersOwnWorkIsNoGapButASleepDuringItIs) {
  RescanSchedule s;
  s.last_rescan = at_s(0);
  ASSERT_EQ(s.poll(at_s(0), wall_at_ms(0)), std::nullopt);
  // A scan from 0 s to 300 s, polled half a second after it ended.
  s.busy_until(at_s(300));
  EXPECT_EQ(s.poll(at_ms(300'500), wall_at_ms(300'500)), std::nullopt);

  // The computer slept 10 minutes during the next one.
  s.busy_until(at_s(400));
  EXPECT_EQ(s.poll(at_ms(400'500), wall_at_ms(1'000'500)), RescanReason::Wake);
}

TEST(RescanSchedule, PeriodicAfterTheIntervalSinceTheLastRescan) {
  for (const auto interval : {RescanSchedule::kInterval, RescanSchedule::kUnwatchedInterval}) {
    RescanSchedule s;
    s.interval = interval;
    s.last_rescan = at_s(0);
    const std::uint64_t end = static_cast<std::uint64_t>(interval.count());
    std::optional<std::uint64_t> first_periodic;
    // Polls every 100 s, then one exactly at the interval.
    for (std::uint64_t t = 100; t < end; t += 100) {
      ASSERT_EQ(s.poll(at_s(t), wall_at_ms(t * 1000)), std::nullopt) << t;
    }
    if (s.poll(at_s(end), wall_at_ms(end * 1000)) == RescanReason::Periodic) first_periodic = end;
    EXPECT_EQ(first_periodic, end);
  }
}

}  // namespace
}  // namespace qor_library::watch
