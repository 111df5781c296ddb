/*
 * Checks that a map keeps its keys in the order of their encodings however it was built, and that
 * lookups, inserts and removals respect that order. Maps are mostly built by chaining `with` on a
 * temporary, and the results are compared as values, as bytes or through the typed readers. The
 * last test shows that copies of nested values are independent.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "qor/cbor/cbor.hpp"
#include "test_util.hpp"

namespace qor_cbor {
namespace {

using test::hex;

// Copies the keys in iteration order, which is the order the map stores them in.
std::vector<Value> keys_of(const Map& m) {
  std::vector<Value> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

TEST(CborMap, KeysFollowTheOrderOfTheirEncodings) {
  // The pairs are added in mixed order, and each value is the turn in which it was added, so the
  // bytes below show where each pair went.
  Map m = Map{}
              .with("aa", 1)
              .with(Bytes{0x01}, 2)
              .with(-1, 3)
              .with("b", 4)
              .with(24, 5)
              .with(23, 6)
              .with(true, 7)
              .with(Value::array({}), 8);
  // unsigned (23 before 24), negative, bytes, text ("b" before "aa"),
  // array, then bool (major type 7).
  std::vector<Value> want = {23, 24, -1, Bytes{0x01}, "b", "aa", Value::array({}), true};
  EXPECT_EQ(keys_of(m), want);
  // 0xa8 heads a map of eight pairs and each later line is one pair: "181805" is key 24 with value
  // 5, "62616101" is the text "aa" with value 1.
  EXPECT_EQ(hex(Value(m).encode()),
            "a8"
            "1706"
            "181805"
            "2003"
            "410102"
            "616204"
            "62616101"
            "8008"
            "f507");
}

TEST(CborMap, BuildOrderDoesNotChangeTheBytes) {
  std::vector<std::pair<Value, Value>> pairs = {
      {0, "zero"}, {1, true}, {300, -7}, {"name", Bytes{1, 2}}, {"n", Map{}.with(1, 2)}};
  // next_permutation visits every order only when it starts from the sorted one, and it must be
  // given the same comparison as the sort.
  std::sort(pairs.begin(), pairs.end(),
            [](const auto& a, const auto& b) { return a.first.encode() < b.first.encode(); });
  const Bytes first = [&] {
    Map m;
    for (const auto& [k, v] : pairs) m.insert(k, v);
    return Value(m).encode();
  }();
  int permutations = 0;
  do {
    Map m;
    // The map is moved into the call and the result assigned back, so m holds a full map again
    // before the next round.
    for (const auto& [k, v] : pairs) m = std::move(m).with(k, v);
    ASSERT_EQ(Value(m).encode(), first);
    ++permutations;
  } while (std::next_permutation(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.first.encode() < b.first.encode();
  }));
  // Five distinct keys have 5! = 120 orders; a smaller count would mean some were never tried.
  EXPECT_EQ(permutations, 120);
}

TEST(CborMap, InsertReplacesAndRemoveTakesOut) {
  Map m;
  EXPECT_EQ(m.insert(1, "a"), std::nullopt);
  // Inserting under an existing key hands back the old value and leaves the size at 1.
  EXPECT_EQ(m.insert(1, "b"), Value("a"));
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(*m.get_u(1), Value("b"));

  m = std::move(m).with(1, "c").with(0, 5);
  EXPECT_EQ(*m.get_text(1), "c");
  EXPECT_EQ(m.size(), 2u);

  EXPECT_EQ(m.remove(7), std::nullopt);
  EXPECT_EQ(m.remove(0), Value(5));
  EXPECT_EQ(m.get_u(0), nullptr);
  EXPECT_EQ(m.size(), 1u);

  // `with` on a named map leaves that map alone.
  const Map base = Map{}.with(1, 1);
  const Map more = base.with(2, 2);
  EXPECT_EQ(base.size(), 1u);
  EXPECT_EQ(more.size(), 2u);
}

TEST(CborMap, WithOptLeavesAbsentFieldsOut) {
  std::optional<std::string> none;
  std::optional<std::string> some = "x";
  // An optional holding 0 is present, so it must be stored; only an empty optional is left out.
  std::optional<std::uint64_t> zero = 0;
  const Map m = Map{}.with(0, 1).with_opt(1, none).with_opt(2, some).with_opt(3, zero);
  EXPECT_EQ(m, Map{}.with(0, 1).with(2, "x").with(3, 0));
  EXPECT_EQ(Map{}.with_opt(1, none), Map{});
}

TEST(CborMap, SearchGivesTheInsertionPoint) {
  const Map m = Map{}.with(2, 0).with(4, 0).with(6, 0);
  // The keys 2, 4 and 6 sit at indexes 0, 1 and 2. The absent 3 belongs at 1, between 2 and 4,
  // while -1 belongs at 3 because negatives sort after every unsigned key.
  const std::pair<int, Map::Search> cases[] = {
      {1, {0, false}}, {2, {0, true}},  {3, {1, false}},
      {6, {2, true}},  {7, {3, false}}, {-1, {3, false}},
  };
  for (const auto& [key, want] : cases) {
    const auto got = m.search(key);
    EXPECT_EQ(got.index, want.index) << key;
    EXPECT_EQ(got.found, want.found) << key;
  }
  EXPECT_EQ(Map{}.search(0).index, 0u);
}

TEST(CborMap, TypedReadersRefuseOtherKinds) {
  std::array<std::uint8_t, 16> sixteen{};
  sixteen[0] = 9;
  const Map m = Map{}
                    .with(0, 42)
                    .with(1, "t")
                    .with(2, sixteen)
                    .with(3, false)
                    .with(4, Value::array({1}))
                    .with(5, Map{}.with(1, 1))
                    .with("key", 7);
  EXPECT_EQ(m.get_uint(0), 42u);
  // Key 1 exists but holds text, and key 99 does not exist; the reader answers the same for both.
  EXPECT_EQ(m.get_uint(1), std::nullopt);
  EXPECT_EQ(m.get_uint(99), std::nullopt);
  EXPECT_EQ(m.get_uint("key"), 7u);
  EXPECT_EQ(*m.get_text(1), "t");
  EXPECT_EQ(m.get_text(0), nullptr);
  EXPECT_EQ(m.get_fixed<16>(2), sixteen);
  // The value is sixteen bytes long, so asking for thirty-two gives nothing.
  EXPECT_EQ(m.get_fixed<32>(2), std::nullopt);
  EXPECT_EQ(m.get_bytes(2)->size(), 16u);
  EXPECT_EQ(m.get_bool(3), false);
  EXPECT_EQ(m.get_bool(0), std::nullopt);
  EXPECT_EQ(m.get_array(4)->size(), 1u);
  EXPECT_EQ(m.get_map(5)->get_uint(1), 1u);
  EXPECT_EQ(m.get_map(4), nullptr);
  // get_u finds only the unsigned key, never a negative or text one.
  EXPECT_EQ(Map{}.with(-1, 1).get_u(0), nullptr);
}

TEST(CborMap, ValuesCopyDeeply) {
  Map inner = Map{}.with(1, "a");
  Value outer = Value::array({Value(inner)});
  Value copy = outer;
  // The change goes through two levels of the copy, array and then map, so storage shared at
  // either level would show up in outer.
  copy.as_array()->at(0).as_map()->insert(1, "changed");
  EXPECT_EQ(*outer.as_array()->at(0).as_map()->get_text(1), "a");
  EXPECT_NE(copy, outer);
}

}  // namespace
}  // namespace qor_cbor
