// Clock values and the orders of entries.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "../support/signed_entries.hpp"
#include "qor/record/formats/entry.hpp"
#include "qor/record/formats/hlc.hpp"

namespace qor_record {
namespace {

using entry::Entry;
using entry::OrderKey;
using hlc::Hlc;
using qor_cbor::Value;

TEST(Hlc, ReadsOnlyTwoUnsignedWithA32BitCounter) {
  struct Case {
    const char* name;
    Value v;
    std::optional<Hlc> want;
  };
  // The two counters around 2^32 show that a value too large is refused and not cut down:
  // 4294967296 would otherwise come back as 0.
  const std::vector<Case> cases = {
      {"plain", Value::array({Value(5u), Value(7u)}), Hlc{5, 7}},
      {"largest counter", Value::array({Value(5u), Value(4294967295u)}), Hlc{5, 4294967295u}},
      {"counter of 33 bits", Value::array({Value(5u), Value(4294967296u)}), std::nullopt},
      {"one item", Value::array({Value(5u)}), std::nullopt},
      {"three items", Value::array({Value(5u), Value(1u), Value(1u)}), std::nullopt},
      {"negative wall", Value::array({Value(-5), Value(1u)}), std::nullopt},
      {"not an array", Value(5u), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hlc::from_value(c.v), c.want);
  }
  // 0x82 opens an array of two, 0x1B announces eight bytes, which hold 0x19B76DAA800 =
  // 1767225600000, and 0x09 is the counter.
  EXPECT_EQ((Hlc{1767225600000, 9}.to_value().encode()),
            (std::vector<std::uint8_t>{0x82, 0x1B, 0x00, 0x00, 0x01, 0x9B, 0x76, 0xDA, 0xA8, 0x00,
                                       0x09}));
}

// The counter decides only between equal walls: {1, 9} comes before {2, 0} although 9 is more than
// 0.
TEST(Hlc, OrdersByWallThenCounterAndWordsItsErrors) {
  EXPECT_LT((Hlc{1, 9}), (Hlc{2, 0}));
  EXPECT_LT((Hlc{2, 0}), (Hlc{2, 1}));
  EXPECT_EQ(hlc::HlcError::counter_used_up(1780272000001).message(),
            "the clock counter is used up; wait until the wall clock passes 1780272000001");
  EXPECT_EQ(hlc::HlcError::wall_clock_too_early(1000).message(),
            "the wall clock reads 1000, before 2026-01-01; the clock is wrong");
  EXPECT_EQ(hlc::HlcError::wall_clock_too_early(1000).code(), "clock_too_early");
}

TEST(OrderKey, OrdersByWallThenCounterThenTieBytes) {
  // The comparisons below rely on a new DeviceId being all zero bytes, so low is zero throughout
  // and high differs from it in its first byte.
  ids::DeviceId low, high;
  high.bytes[0] = 1;
  // A higher wall wins whatever the counters.
  EXPECT_LT(OrderKey::by_author({10, 999}, high), OrderKey::by_author({11, 0}, low));
  EXPECT_LT(OrderKey::by_author({10, 1}, high), OrderKey::by_author({10, 2}, low));
  EXPECT_LT(OrderKey::by_author({10, 1}, low), OrderKey::by_author({10, 1}, high));
  // Ties are broken by the first differing byte, not by length or text.
  ids::DeviceId last;
  // The bytes are compared from the front as unsigned numbers. This id has 0 where high has 1 in
  // byte 0, so it is the smaller one, and its 0xFF at the end is never reached.
  last.bytes[31] = 0xFF;
  EXPECT_LT(OrderKey::by_author({10, 1}, last), OrderKey::by_author({10, 1}, high));
}

TEST(OrderKey, ValueIsWallCounterAndTieBytes) {
  ids::DeviceId d;
  d.bytes.fill(0xAB);
  // 0x83 opens an array of three, 0x18 0x2A is the wall 42, 0x07 the counter, and 0x58 0x20
  // announces the 32 tie bytes that are appended next.
  std::vector<std::uint8_t> want = {0x83, 0x18, 0x2A, 0x07, 0x58, 0x20};
  want.insert(want.end(), 32, 0xAB);
  EXPECT_EQ(OrderKey::by_author({42, 7}, d).to_value().encode(), want);
}

// Both forms share wall and counter and differ only in the tie bytes: the author's id in one, the
// entry's hash in the other. An entry's own order_key is the author form.
TEST(OrderKey, AuthorFormAndHashForm) {
  testing::TestSigner a(1), b(2);
  Entry ea = testing::make_entry(a, nullptr, {testing::kWall, 0});
  Entry eb = testing::make_entry(b, nullptr, {testing::kWall, 0});
  EXPECT_EQ(ea.order_key(), OrderKey::by_author(ea.hlc(), a.id()));
  EXPECT_EQ(OrderKey::by_hash(ea).tie, ea.hash().bytes);
  // Equal clocks: the author form follows the authors, the hash form the hashes.
  EXPECT_EQ(ea.order_key() < eb.order_key(), a.id() < b.id());
  // Which id or hash is smaller depends on the test keys, so the expected side is worked out and
  // not written down.
  EXPECT_EQ(OrderKey::by_hash(ea) < OrderKey::by_hash(eb), ea.hash() < eb.hash());
}

// An order key alone cannot separate two entries of one author at one clock value. If fold_less
// stopped there, the sort could leave such a pair in arrival order, and devices could fold the
// same entries differently.
TEST(OrderKey, FoldOrderIsTotalWhateverTheArrivalOrder) {
  testing::TestSigner a(1), b(2), c(3);
  std::vector<Entry> entries;
  // Two rival entries of one author at one clock value (a fork), and other
  // authors at the same and nearby clock values.
  entries.push_back(
      testing::make_entry(a, nullptr, {testing::kWall, 0}, qor_cbor::Map{}.with(0, "one")));
  entries.push_back(
      testing::make_entry(a, nullptr, {testing::kWall, 0}, qor_cbor::Map{}.with(0, "two")));
  entries.push_back(testing::make_entry(b, nullptr, {testing::kWall, 0}));
  entries.push_back(testing::make_entry(c, nullptr, {testing::kWall, 1}));
  // This entry has the highest counter but the lowest wall, so it must sort first.
  entries.push_back(testing::make_entry(c, nullptr, {testing::kWall - 1, 5}));
  // Makes sure that the tie this test is about really exists; without it the shuffles would prove
  // little.
  ASSERT_EQ(entries[0].order_key(), entries[1].order_key());

  std::vector<Entry> first = entries;
  std::ranges::sort(first, entry::fold_less);
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(7);
  for (int i = 0; i < 20; ++i) {
    std::vector<Entry> shuffled = entries;
    std::ranges::shuffle(shuffled, rng);
    std::ranges::sort(shuffled, entry::fold_less);
    // Hashes are compared because the two rivals have equal order keys, and only the hash shows
    // that they changed places.
    for (std::size_t j = 0; j < entries.size(); ++j) EXPECT_EQ(shuffled[j].hash(), first[j].hash());
  }
  // The fold order may refine the order keys but never contradict them. Less-or-equal is needed
  // because the rivals' keys are equal.
  for (std::size_t j = 0; j + 1 < first.size(); ++j) {
    EXPECT_LE(first[j].order_key(), first[j + 1].order_key());
  }
}

}  // namespace
}  // namespace qor_record
