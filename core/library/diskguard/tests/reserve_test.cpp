#include "qor/library/diskguard/reserve.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qor_library::diskguard {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();

TEST(ReserveFor, LargerOfPercentAndSize) {
  struct Case {
    double percent, gb;
    std::uint64_t total;
    std::uint64_t want;
  };
  const Case cases[] = {
      {2.0, 10.0, 1'000'000'000'000, 20'000'000'000},  // the percentage wins
      {2.0, 10.0, 100'000'000'000, 10'737'418'240},    // the size wins
      {2.0, 10.0, 0, 10'737'418'240},
      {2.0, 0.0, 999, 19},  // 19.98 cut toward zero
      {0.5, 0.0, 1, 0},
      {nan, nan, 1'000'000'000'000, 0},
      {-2.0, -10.0, 1'000'000'000'000, 0},
      {nan, 1.0, 1'000'000'000'000, gib},
      {2.0, -1.0, 1'000'000'000'000, 20'000'000'000},
      {inf, 0.0, 1, max64},
      {0.0, inf, 0, max64},
      {0.0, 1e12, 0, max64},       // 2^70 bytes saturate
      {100.0, 0.0, max64, max64},  // 2^64 as a double is past the last count
      {-inf, -inf, max64, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reserve_for(c.total, DiskGuardSettings{c.percent, c.gb, 0.0}), c.want)
        << c.percent << " % " << c.gb << " GiB of " << c.total;
  }
}

TEST(WarnMargin, ReadLikeTheReserve) {
  EXPECT_EQ(warn_margin(DiskGuardSettings{}), 25 * gib);
  EXPECT_EQ(warn_margin(DiskGuardSettings{0, 0, 0.5}), gib / 2);
  EXPECT_EQ(warn_margin(DiskGuardSettings{0, 0, nan}), 0u);
  EXPECT_EQ(warn_margin(DiskGuardSettings{0, 0, -3}), 0u);
  EXPECT_EQ(warn_margin(DiskGuardSettings{0, 0, 1e300}), max64);
}

TEST(Margins, ShrinkOnlyWhereTheVolumeIsTooSmallForThem) {
  const DiskGuardSettings d{};
  struct Case {
    std::uint64_t total;
    Margins want;
  };
  const Case cases[] = {
      // Large enough: today's figures (the warning margin at most half of
      // what the reserve leaves).
      {1'000'000'000'000, {20'000'000'000, resume_margin, 25 * gib}},
      {100'000'000'000, {10 * gib, resume_margin, 25 * gib}},
      {30 * gib, {10 * gib, resume_margin, 10 * gib}},
      // Too small: reserve and resume margin share half the volume as 10 : 5.
      {4 * gib, {4 * gib / 3, 2 * gib / 3, 4 * gib / 3}},
      {0, {10 * gib, resume_margin, 25 * gib}},  // size unknown
  };
  for (const Case& c : cases) {
    const Margins m = margins_for(c.total, d);
    EXPECT_EQ(m, c.want) << c.total;
    if (c.total != 0) {
      EXPECT_LE(m.reserve + m.resume, c.total / 2) << c.total;
    }
  }
}

}  // namespace
}  // namespace qor_library::diskguard
