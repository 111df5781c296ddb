/*
 * Pins the edges of `MonoTime` arithmetic: carry, borrow, ordering, and clamping at both zero and
 * the largest value.
 */
#include <gtest/gtest.h>

#include "qor/clock/mono_time.hpp"

using qor_clock::MonoTime;
using namespace std::chrono_literals;

TEST(MonoTime, AddSaturatesAtTheLargestInstant) {
  EXPECT_EQ(MonoTime::max().saturating_add(1s), MonoTime::max());
  EXPECT_EQ(MonoTime::max().saturating_add(1ns), MonoTime::max());
  // This instant is 999 ns short of `max()`, so adding 1 us needs a carry that the seconds cannot
  // take.
  auto near = MonoTime::from_parts(~std::uint64_t{0}, 999'999'000);
  EXPECT_EQ(near.saturating_add(1us), MonoTime::max());
  EXPECT_EQ(near.saturating_add(2us), MonoTime::max());
}

TEST(MonoTime, AddCarriesNanosecondsIntoSeconds) {
  auto t = MonoTime::from_parts(7, 500'000'000);
  auto u = t.saturating_add(600ms);
  EXPECT_EQ(u.secs(), 8u);
  EXPECT_EQ(u.subsec_nanos(), 100'000'000u);
  EXPECT_EQ(MonoTime::from_parts(1, 2'500'000'000).secs(), 3u);
}

TEST(MonoTime, SinceOfSwappedInstantsIsZero) {
  auto a = MonoTime::from_parts(5, 900'000'000);
  auto b = MonoTime::from_parts(6, 100'000'000);
  // The later instant has the smaller nanosecond part, so this difference needs a borrow.
  EXPECT_EQ(b.saturating_since(a), 200ms);
  EXPECT_EQ(a.saturating_since(b), 0ns);
  EXPECT_EQ(a.saturating_since(a), 0ns);
  EXPECT_EQ(b.millis_since(a), 200u);
}

TEST(MonoTime, OrdersBySecondsThenNanoseconds) {
  EXPECT_LT(MonoTime::from_parts(1, 999'999'999), MonoTime::from_parts(2, 0));
  EXPECT_LT(MonoTime::from_parts(2, 0), MonoTime::from_parts(2, 1));
  // The span is far longer than a signed 64-bit nanosecond count can hold, so the duration clamps
  // as well.
  EXPECT_EQ(MonoTime::max().saturating_since(MonoTime::zero()), std::chrono::nanoseconds::max());
}
