/*
 * Pins the 73-byte wire form of a tag: the seq in bytes 0 to 7, the hash in 8 to 39, a flag in 40
 * and the previous hash in 41 to 72. The tests encode with `to_wire`, look at the bytes and decode
 * again with `from_wire`.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "qor/record/family/store/tag.hpp"

namespace qor_record::store {
namespace {

ids::Hash32 filled(std::uint8_t b) {
  ids::Hash32 h;
  h.bytes.fill(b);
  return h;
}

TEST(TagWire, FirstEntryWithoutPrev) {
  const Tag t{1, filled(0xab), std::nullopt};
  const auto w = t.to_wire();
  std::array<std::uint8_t, 73> want{};
  want[7] = 1;
  std::fill(want.begin() + 8, want.begin() + 40, 0xab);
  EXPECT_EQ(w, want);
  EXPECT_EQ(Tag::from_wire(w), t);
}

TEST(TagWire, RoundTripWithPrevAndLargeSeq) {
  const Tag t{0x0102030405060708, filled(0x11), filled(0x22)};
  const auto w = t.to_wire();
  // The highest byte of the seq comes first.
  EXPECT_EQ(w[0], 0x01);
  EXPECT_EQ(w[7], 0x08);
  EXPECT_EQ(w[40], 1);
  EXPECT_EQ(w[41], 0x22);
  EXPECT_EQ(w[72], 0x22);
  EXPECT_EQ(Tag::from_wire(w), t);
}

TEST(TagWire, RefusesWrongLengthAndFlag) {
  const auto good = Tag{3, filled(1), filled(2)}.to_wire();
  std::vector<std::uint8_t> bytes(good.begin(), good.end());
  // The flag byte, where there is one, is 0 here, so it cannot be the reason for the refusal.
  for (std::size_t len : {0u, 72u, 74u}) {
    std::vector<std::uint8_t> b(len, 0);
    EXPECT_FALSE(Tag::from_wire(b)) << len;
  }
  bytes[40] = 2;
  EXPECT_FALSE(Tag::from_wire(bytes));
}

TEST(TagWire, ZeroFlagIgnoresTheRest) {
  auto w = Tag{5, filled(9), std::nullopt}.to_wire();
  std::fill(w.begin() + 41, w.end(), 0x77);
  const auto t = Tag::from_wire(w);
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->prev);
  // Decoding drops the 0x77 filler, so encoding again writes zeros there.
  const auto again = t->to_wire();
  EXPECT_TRUE(std::equal(again.begin(), again.begin() + 41, w.begin()));
  EXPECT_TRUE(std::all_of(again.begin() + 41, again.end(), [](auto b) { return b == 0; }));
}

}  // namespace
}  // namespace qor_record::store
