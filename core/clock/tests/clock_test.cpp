/*
 * Checks the real clock for order and plausible values, and the manual clock for exact movement,
 * listener calls and saturation. The manual tests compare wall and monotonic time after the same
 * steps, since the two are stored in different units and could drift apart.
 */
#include <gtest/gtest.h>

#include "qor/clock/clock.hpp"
#include "qor/clock/manual_clock.hpp"

using namespace std::chrono_literals;

TEST(SystemClock, MonotonicStartsNearZeroAndNeverDecreases) {
  auto clock = qor_clock::SystemClock::shared();
  auto first = clock->monotonic();
  // The process zero may have been taken a little earlier by another test.
  EXPECT_LT(first.secs(), 600u);
  auto prev = first;
  for (int i = 0; i < 10000; ++i) {
    auto now = clock->monotonic();
    ASSERT_GE(now, prev);
    prev = now;
  }
  EXPECT_EQ(clock->describe(), "SystemClock");
}

TEST(SystemClock, WallIsAfter2026) {
  // Reads the host's real clock, so this fails on a machine whose time is set before the bound.
  EXPECT_GT(qor_clock::SystemClock{}.wall_ms(), 1'767'225'600'000u);
}

TEST(ManualClock, AdvanceMovesBothTimesAndTellsListeners) {
  auto clock = qor_clock::ManualClock::shared(1'800'000'000'000);
  int calls = 0;
  auto id = clock->on_change([&] { ++calls; });
  auto m0 = clock->monotonic();
  clock->advance(1500ms);
  EXPECT_EQ(clock->wall_ms(), 1'800'000'001'500u);
  EXPECT_EQ(clock->monotonic().saturating_since(m0), 1500ms);
  EXPECT_EQ(calls, 1);
  clock->remove_listener(id);
  // This move would call the listener if it were still registered; the count staying at 1 shows
  // that the removal took effect.
  clock->set_wall_ms(5);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(clock->wall_ms(), 5u);
}

TEST(ManualClock, ListenersAddedCountsEveryListenerEverPut) {
  auto clock = qor_clock::ManualClock::shared();
  EXPECT_EQ(clock->listeners_added(), 0u);
  auto a = clock->on_change([] {});
  // One listener replaced by another: the count in place stays, the count
  // ever added grows.
  clock->remove_listener(a);
  auto b = clock->on_change([] {});
  EXPECT_EQ(clock->listener_count(), 1u);
  EXPECT_EQ(clock->listeners_added(), 2u);
  clock->remove_listener(b);
  EXPECT_EQ(clock->listener_count(), 0u);
  EXPECT_EQ(clock->listeners_added(), 2u);
}

TEST(ManualClock, WallSaturatesInsteadOfWrapping) {
  auto clock = qor_clock::ManualClock::shared(~std::uint64_t{0} - 10);
  // Only 10 ms of room is left, so a step of 1000 ms must clamp.
  clock->advance(1s);
  EXPECT_EQ(clock->wall_ms(), ~std::uint64_t{0});
}

TEST(ManualClock, SmallStepsMoveTheWallTimeAsFarAsTheMonotonicTime) {
  auto clock = qor_clock::ManualClock::shared(1'800'000'000'000);
  auto m0 = clock->monotonic();
  // A thousand steps of 250 us make 250 ms, and the next two make 1.5 ms and 0.5 ms, 252 ms in
  // all. If each call dropped its part below a millisecond, the wall time would move by just 1 ms.
  for (int i = 0; i < 1000; ++i) clock->advance(250us);
  clock->advance(1ms + 500us);
  clock->advance(500us);
  EXPECT_EQ(clock->monotonic().saturating_since(m0), 252ms);
  EXPECT_EQ(clock->wall_ms(), 1'800'000'000'252u);
}
