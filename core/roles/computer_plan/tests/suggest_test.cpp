// The role a disk can take, over the default disk guard settings.

#include <gtest/gtest.h>

#include "qor/roles/computer_plan/suggest.hpp"

namespace {

using namespace qor_roles::computer_plan::suggest;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// What the default settings keep free on the 100 GiB disk of the cases, and also when the disk
// size is 0. On the 2 TB disk 2 % is more than this, so that case expects 40,000,000,000 instead.
constexpr std::uint64_t kReserve = 10 * kGiB;

struct SuggestCase {
  const char* name;
  std::uint64_t total, free;
  bool has_library;
  std::uint64_t library;
  // Needs of Photo home (and Mirror) and Viewer; which fit; suggested.
  std::uint64_t full_needs, viewer_needs;
  bool whole_fits, viewer_fits;
  Role suggested;
  std::uint64_t library_bytes;
};

TEST(RoleSuggestion, FitsTheDiskAndTheLibrary) {
  const qor_library::qordir::DiskGuardSettings defaults;
  // The cases sit on the edges. A library of 5,000 bytes fits with exactly the reserve plus 5,000
  // free and fails with one byte less. An unknown size drops the 7,000 given and reports 0. Near
  // the largest value the full need stops at UINT64_MAX, which the free bytes just equal, and the
  // Viewer's share is a thousandth of that maximum, rounded up.
  const std::vector<SuggestCase> cases = {
      {"no library size: only the Viewer fits", 100 * kGiB, 50 * kGiB, false, 7'000, kReserve,
       kReserve, false, true, Role::viewer, 0},
      {"free equal to full: the Mirror fits", 100 * kGiB, kReserve + 5'000, true, 5'000,
       kReserve + 5'000, kReserve + 25, true, true, Role::mirror, 5'000},
      {"one byte short of full: Viewer", 100 * kGiB, kReserve + 4'999, true, 5'000,
       kReserve + 5'000, kReserve + 25, false, true, Role::viewer, 5'000},
      {"a 1,001-byte library: the Viewer needs 6 above the reserve", 100 * kGiB, kReserve + 5, true,
       1'001, kReserve + 1'001, kReserve + 6, false, false, Role::viewer, 1'001},
      {"a 2 TB disk keeps 2 % of it", 2'000'000'000'000, 2'000'000'000'000, true, 0, 40'000'000'000,
       40'000'000'000, true, true, Role::mirror, 0},
      {"a disk that cannot be asked", 0, 0, true, 1'000, kReserve + 1'000, kReserve + 5, false,
       false, Role::viewer, 1'000},
      {"a library near the largest size saturates", 100 * kGiB, UINT64_MAX, true, UINT64_MAX - 1,
       UINT64_MAX, UINT64_MAX / 1000 + 1 + kReserve, true, true, Role::mirror, UINT64_MAX - 1},
  };
  for (const auto& c : cases) {
    const RoleSuggestion s = suggest(c.total, c.free, c.has_library, c.library, defaults);
    // The vectors are compared whole, so the order Photo home, Mirror, Viewer is checked as well
    // as the figures.
    EXPECT_EQ(s.options, (std::vector<RoleOption>{{c.full_needs, Role::photo_home, c.whole_fits},
                                                  {c.full_needs, Role::mirror, c.whole_fits},
                                                  {c.viewer_needs, Role::viewer, c.viewer_fits}}))
        << c.name;
    EXPECT_EQ(s.suggested, c.suggested) << c.name;
    EXPECT_EQ(s.free_bytes, c.free) << c.name;
    EXPECT_EQ(s.library_bytes, c.library_bytes) << c.name;
    EXPECT_EQ(s.fits(Role::mirror), c.whole_fits) << c.name;
    EXPECT_EQ(s.fits(Role::viewer), c.viewer_fits) << c.name;
  }
}

TEST(RoleSuggestion, ARoleWithoutAnOptionNeverFits) {
  const RoleSuggestion s = suggest(100 * kGiB, 100 * kGiB, true, 1, {});
  EXPECT_FALSE(s.fits(Role::phone));
  EXPECT_FALSE(s.option(Role::browser).has_value());
  ASSERT_TRUE(s.option(Role::photo_home).has_value());
  // One byte plus the reserve is far below 100 GiB, so the false answers above come from the
  // missing options and not from lack of space.
  EXPECT_TRUE(s.option(Role::photo_home)->fits);
  // A default suggestion has an empty list, so even the Viewer does not fit.
  EXPECT_FALSE(RoleSuggestion{}.fits(Role::viewer));
}

}  // namespace
