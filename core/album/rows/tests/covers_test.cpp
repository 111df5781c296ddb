// The cover rule, one row per case.

#include "qor/album/rows/covers.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qor_album::rows {
namespace covers_test {
namespace {

using qor_record::ids::Hash32;

// Only the first byte differs between these hashes, so a case can name a hash by one number and
// that number also gives its order.
Hash32 h(std::uint8_t first) {
  Hash32 x;
  x.bytes.fill(0x55);
  x.bytes[0] = first;
  return x;
}

// In the first four cases the losing candidate has the better values in the later steps of the
// key, so a swapped order of steps would change the result.
TEST(Covers, PickedByOneFixedKey) {
  struct Case {
    const char* what;
    std::vector<CoverCandidate> candidates;
    std::set<std::uint8_t> ready;  // first bytes of the hashes whose preview exists
    std::optional<std::uint8_t> cover;
  };
  // A candidate reads video, own place, known, hash: {true, true, true, h(1)} is a known video
  // with its own place.
  const Case cases[] = {
      {"a photo beats a video", {{true, true, true, h(1)}, {false, false, true, h(9)}}, {}, 9},
      {"a ready preview beats a missing one",
       {{false, true, true, h(1)}, {false, false, true, h(9)}},
       {9},
       9},
      {"own place beats estimated, even with a larger hash",
       {{false, false, true, h(1)}, {false, true, true, h(9)}},
       {1, 9},
       9},
      {"an unknown photo's preview does not count",
       {{false, true, false, h(1)}, {false, false, true, h(9)}},
       {1, 9},
       9},
      {"none ready: one is still picked",
       {{true, true, true, h(7)}, {true, true, true, h(3)}},
       {},
       3},
      {"the same photo twice", {{false, true, true, h(4)}, {false, true, true, h(4)}}, {4}, 4},
      {"no candidates", {}, {1}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Answers by first byte alone, also for a photo not in the index, so in that case only the
    // known flag can turn h(1) down.
    const auto cover =
        pick_cover(c.candidates, [&](const Hash32& x) { return c.ready.contains(x.bytes[0]); });
    if (!c.cover) {
      EXPECT_EQ(cover, std::nullopt) << c.what;
    } else {
      EXPECT_EQ(cover, h(*c.cover)) << c.what;
    }
  }
  // Without a ready test nothing counts as ready.
  const std::vector<CoverCandidate> two = {{false, false, true, h(2)}, {false, true, true, h(8)}};
  // Both photos tie on readiness, so own place decides for h(8) against the smaller h(2).
  EXPECT_EQ(pick_cover(two, nullptr), h(8));
}

}  // namespace
}  // namespace covers_test
}  // namespace qor_album::rows
