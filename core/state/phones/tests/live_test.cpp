/*
 * Checks the arithmetic behind progress, time estimates and shown stats on plain values, with no
 * loop, clock or bus. `Progress::of` turns a session's counts into done and total numbers,
 * `eta_seconds` derives the time left from them, and `shown_stats` moves a report by the progress
 * of its own session. Values near 2^64 check that sums saturate instead of wrapping.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace phones_test {
namespace {

constexpr std::uint64_t kMax = ~std::uint64_t{0};

TEST(PhonesProgress, TotalsAreNeverBelowWhatIsDone) {
  ev::Progress c = counts(3, 2, 1);
  c.done_bytes = 500;
  Progress p = Progress::of(9, c, std::nullopt);
  EXPECT_EQ(p.session, 9u);
  EXPECT_EQ(p.done_items, 6u);
  EXPECT_EQ(p.total_items, 6u);  // no expected count
  EXPECT_EQ(p.total_bytes, 500u);
  EXPECT_FALSE(p.eta_s);

  c.expected_items = 4;  // the phone guessed low
  c.expected_bytes = 2000;
  p = Progress::of(9, c, std::nullopt);
  EXPECT_EQ(p.total_items, 6u);
  EXPECT_EQ(p.total_bytes, 2000u);

  p = Progress::of(9, counts(kMax, kMax, 1), std::nullopt);
  EXPECT_EQ(p.done_items, kMax);
}

TEST(PhonesProgress, Estimate) {
  struct Case {
    const char* name;
    std::uint64_t elapsed_ms;
    std::uint64_t done_bytes, total_bytes, done_items, total_items;
    std::optional<std::uint64_t> want;
  };
  // Time left is elapsed time multiplied by what is left and divided by what is done: 10 s * 300 /
  // 100 = 30 s by bytes, 4 s * 8 / 2 = 16 s by items. Rounding down turns 333 ms into 0.
  const Case cases[] = {
      {"under a second", 999, 100, 400, 0, 0, std::nullopt},
      {"by bytes", 10'000, 100, 400, 0, 0, 30},
      {"bytes win over items", 10'000, 100, 400, 1, 1000, 30},
      {"by items when no bytes are done", 4'000, 0, 400, 2, 10, 16},
      {"by items when all expected bytes are done", 4'000, 400, 400, 2, 10, 16},
      {"rounds down", 1'000, 3, 4, 0, 0, 0},
      {"nothing done", 5'000, 0, 0, 0, 10, std::nullopt},
      {"nothing left", 5'000, 10, 10, 3, 3, std::nullopt},
      // The product needs 128 bits and the answer fits 64.
      {"large product", kMax, 1u << 20, (1u << 20) + 1024, 0, 0, kMax / 1024 / 1000},
      {"answer beyond 64 bits", kMax, 1, kMax, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    Progress p;
    p.done_bytes = c.done_bytes;
    p.total_bytes = c.total_bytes;
    p.done_items = c.done_items;
    p.total_items = c.total_items;
    EXPECT_EQ(eta_seconds(c.elapsed_ms, p), c.want) << c.name;
  }
}

TEST(PhonesLive, ShownStats) {
  PhoneLive l;
  EXPECT_FALSE(l.shown_stats());

  l.stats = stats_with(10, 5);
  l.stats_session = 3;
  EXPECT_EQ(l.shown_stats(), l.stats);

  // More handled than the phone said was left: only what was left moves,
  // the items not kept first.
  Progress p = Progress::of(3, counts(4, 0, 3), std::nullopt);
  // Five were left. The three not kept take their share first, so only two of the four stored ones
  // move: 10 + 2 = 12.
  l.progress = p;
  auto shown = l.shown_stats();
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->to_copy, 0u);
  EXPECT_EQ(shown->stored, 12u);
  EXPECT_EQ(shown->not_kept, 3u);

  // The stats came from session 3, so progress of session 4 leaves them as reported.
  l.progress->session = 4;
  EXPECT_EQ(l.shown_stats(), l.stats);

  l.stats = stats_with(kMax - 1, kMax);
  l.progress = Progress::of(3, counts(kMax), std::nullopt);
  shown = l.shown_stats();
  EXPECT_EQ(shown->stored, kMax);
  EXPECT_EQ(shown->to_copy, 0u);
}

}  // namespace
}  // namespace phones_test
