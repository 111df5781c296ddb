// Trip pairing over small integer "photos", where each case shows one rule.
#include <gtest/gtest.h>

#include "qor/album/trip_match/preview_match.hpp"

namespace qor_album::trip_match {
namespace {

using Trips = std::vector<std::vector<int>>;

std::vector<Pair> pair(const Trips& first, const Trips& second) {
  std::vector<std::span<const int>> a(first.begin(), first.end());
  std::vector<std::span<const int>> b(second.begin(), second.end());
  return same_trips<int>(a, b);
}

std::vector<int> range(int from, int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(from + i);
  return v;
}

std::vector<int> join(std::vector<int> a, const std::vector<int>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SameTrips, Cases) {
  struct Case {
    const char* what;
    Trips first, second;
    std::vector<Pair> pairs;
  };
  const Case cases[] = {
      {"either list empty", {range(0, 3)}, {}, {}},
      {"first empty", {}, {range(0, 3)}, {}},
      {"the same ten photos", {range(0, 10)}, {range(0, 10)}, {{0, 0}}},
      // 10 of which 5 shared with a trip of 8: 10 > 8.
      {"more than half of the smaller",
       {join(range(0, 5), range(100, 5))},
       {range(0, 8)},
       {{0, 0}}},
      // 4 shared with a trip of 8: 8 is not greater than 8.
      {"exactly half", {join(range(0, 4), range(100, 6))}, {range(0, 8)}, {}},
      {"exactly half of ten", {range(0, 10)}, {join(range(0, 5), range(200, 5))}, {}},
      // The old trip 0..9 split in two: the part sharing more keeps it.
      {"a split keeps the larger part", {range(0, 4), range(4, 6)}, {range(0, 10)}, {{1, 0}}},
      {"equal parts: the lower index", {range(0, 5), range(5, 5)}, {range(0, 10)}, {{0, 0}}},
      // Both want trip 0; the one sharing more gets it, the other takes 1.
      {"the loser pairs elsewhere",
       {range(0, 6), range(0, 8)},
       {range(0, 8), join(range(0, 4), range(50, 1))},
       {{0, 1}, {1, 0}}},
      // One shared photo listed three times counts 3 of 4.
      {"repeats count", {{1, 1, 1, 9}}, {{1, 2, 3, 4, 5}}, {{0, 0}}},
      {"empty trips never pair", {{}, range(0, 2)}, {{}, range(0, 2)}, {{1, 1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(pair(c.first, c.second), c.pairs) << c.what;
}

TEST(SameTrips, OverPhotoHashes) {
  auto h = [](std::uint8_t n) {
    qor_record::ids::Hash32 x;
    x.bytes.fill(n);
    return x;
  };
  std::vector<std::vector<qor_record::ids::Hash32>> a{{h(1), h(2)}, {h(3)}};
  std::vector<std::vector<qor_record::ids::Hash32>> b{{h(3), h(4)}, {h(1), h(2), h(5)}};
  EXPECT_EQ(same_trips(a, b), (std::vector<Pair>{{0, 1}, {1, 0}}));
}

}  // namespace
}  // namespace qor_album::trip_match
