// Moved album ids over successive builds, and the final row order.

#include <gtest/gtest.h>

#include "qor/album/rows/row.hpp"

namespace qor_album::rows {
namespace {

using qor_record::ids::Hash32;

Hash32 h(int n) {
  Hash32 x;
  x.bytes[0] = static_cast<std::uint8_t>(n);
  x.bytes[1] = static_cast<std::uint8_t>(n >> 8);
  return x;
}

AlbumRow album(std::string id, std::string kind, int from, int to) {
  AlbumRow r;
  r.id = std::move(id);
  r.kind = std::move(kind);
  for (int n = from; n < to; ++n) r.photos.push_back({h(n), false});
  return r;
}

TEST(MovedIds, TripsFollowTheirPhotos) {
  const std::vector before{album("trip:a", "trip", 0, 10), album("hand:1", "hand", 20, 30),
                           album("rule:1", "rule", 30, 40), album("trip:b", "trip", 40, 50)};
  // Trip a starts a day earlier and gets a new id; trip b splits in two
  // halves; hand and rule albums vanish without a successor.
  const std::vector after{album("trip:a2", "trip", -1, 10), album("trip:b1", "trip", 40, 45),
                          album("trip:b2", "trip", 45, 50), album("hand:x", "hand", 20, 30),
                          album("rule:x", "rule", 30, 40)};
  const auto moved = moved_ids(&before, {}, after);
  EXPECT_EQ(moved, (MovedIds{{"trip:a", "trip:a2"}, {"trip:b", "trip:b1"}}));
  EXPECT_TRUE(moved_ids(nullptr, moved, after).empty());

  // Less than half shared: no successor.
  const std::vector small{album("trip:c", "trip", 0, 3)};
  EXPECT_TRUE(moved_ids(&before, {}, small).empty());
}

TEST(MovedIds, AChainPointsToTheLatestId) {
  const std::vector one{album("trip:1", "trip", 0, 10)};
  const std::vector two{album("trip:2", "trip", 0, 11)};
  const std::vector three{album("trip:3", "trip", 0, 12)};
  const std::vector four{album("trip:3", "trip", 0, 12), album("trip:9", "trip", 50, 60)};
  auto moved = moved_ids(&one, {}, two);
  moved = moved_ids(&two, moved, three);
  EXPECT_EQ(moved, (MovedIds{{"trip:1", "trip:3"}, {"trip:2", "trip:3"}}));
  moved = moved_ids(&three, moved, four);
  EXPECT_EQ(moved, (MovedIds{{"trip:1", "trip:3"}, {"trip:2", "trip:3"}}));
  // A target that vanished without a successor drops its entries.
  const std::vector gone{album("trip:9", "trip", 50, 60)};
  EXPECT_TRUE(moved_ids(&four, moved, gone).empty());
}

TEST(MovedIds, CarriedEntriesAreBounded) {
  MovedIds many;
  for (int i = 0; i < 6000; ++i) many["old:" + std::to_string(i)] = "trip:live";
  const std::vector live{album("trip:live", "trip", 0, 5)};
  const auto moved = moved_ids(&live, many, live);
  EXPECT_EQ(moved.size(), kMovedCarried);
  EXPECT_EQ(moved.begin()->first, "old:0");
}

TEST(RowOrder, NewestFirstThenIdBytes) {
  std::vector<AlbumRow> rows(4);
  rows[0].id = "b";
  rows[0].start_ms = 5;
  rows[1].id = "\xff";
  rows[1].start_ms = 5;
  rows[2].id = "a";
  rows[2].start_ms = 5;
  rows[3].id = "z";
  rows[3].start_ms = 9;
  sort_rows(rows);
  EXPECT_EQ(rows[0].id, "z");
  EXPECT_EQ(rows[1].id, "a");
  EXPECT_EQ(rows[2].id, "b");
  EXPECT_EQ(rows[3].id, "\xff");
}

}  // namespace
}  // namespace qor_album::rows
