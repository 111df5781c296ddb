/*
 * Checks that phone statistics survive the way into a CBOR map and back, and that a faulty map is
 * refused with a predictable error. Two fixtures carry the tests: one has a value for each key,
 * the other just the keys a reader insists on. Most tests start from the small map and add,
 * replace or remove a key, which works because `with` replaces a value already there. Between them
 * they fix which keys may be absent, which bad entries are dropped quietly, and which fault is
 * reported when there are several.
 */
#include <gtest/gtest.h>

#include <string>

#include "qor/cbor/decode.hpp"
#include "qor/transfer/msg/phone_stats.hpp"

namespace qor_transfer::msg {
namespace {

using qor_cbor::Map;
using qor_cbor::Negative;

// count_9 is present but 0, so a writer that took zero for absent would lose a key. not_looked_at
// holds the largest 64-bit value, which must not pass through a signed type.
PhoneStats full() {
  PhoneStats s;
  s.on_phone = 5000;
  s.stored = 4000;
  s.carried = 12;
  s.to_copy = 900;
  s.left_out = {{left_out_reason::screenshots, 40}, {left_out_reason::not_from_camera, 7}, {99, 1}};
  s.icloud_only = 3;
  s.count_7 = 4;
  s.permission = 2;
  s.count_9 = 0;
  s.edited_skipped = 6;
  s.count_11 = 1;
  s.not_kept = 8;
  s.not_looked_at = ~std::uint64_t{0};
  return s;
}

// Leaves out keys 6, 7, 9, 10, 12 and 13, which are optional. Zero counts and an empty map under
// key 5 are valid values, not missing ones.
Map minimal() {
  return Map{}
      .with(0, 18)
      .with(1, 10)
      .with(2, 9)
      .with(3, 0)
      .with(4, 1)
      .with(5, Map{})
      .with(8, 0)
      .with(11, 0);
}

TEST(PhoneStats, WritesEveryKeyAndReadsItBack) {
  const PhoneStats s = full();
  const Map m = s.to_map();
  EXPECT_EQ(m.get_uint(0), 18u);
  // Key 0 for the message type and keys 1 to 13 for the fields.
  EXPECT_EQ(m.size(), 14u);
  auto back = PhoneStats::from_map(m);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, s);
  // Through the bytes as well: the map is deterministic CBOR.
  auto decoded = qor_cbor::decode(qor_cbor::Value(m).encode());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded->as_map(), m);
}

TEST(PhoneStats, OptionalKeysAreLeftOutWhenAbsent) {
  auto s = PhoneStats::from_map(minimal());
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->icloud_only || s->count_7 || s->count_9 || s->edited_skipped || s->not_kept ||
               s->not_looked_at);
  // Writing back must not add the absent fields as zeros.
  EXPECT_EQ(s->to_map(), minimal());
}

TEST(PhoneStats, LeftOutKeepsOnlyUnsignedPairs) {
  // Of the four entries just 1: 4 survives. The text key, the negative count and the text count
  // are dropped without failing the message.
  Map m = minimal().with(5, Map{}.with(1, 4).with("x", 2).with(2, Negative{0}).with(3, "many"));
  auto s = PhoneStats::from_map(m);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->left_out, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 4}}));
}

TEST(PhoneStats, AReasonGivenTwiceKeepsItsLastCount) {
  PhoneStats s = *PhoneStats::from_map(minimal());
  // The list can hold reason 3 twice but a map cannot, so the later 9 replaces the 1.
  s.left_out = {{3, 1}, {1, 5}, {3, 9}};
  const Map written = s.to_map();
  const Map* reasons = written.get_map(5);
  ASSERT_NE(reasons, nullptr);
  EXPECT_EQ(*reasons, Map{}.with(1, 5).with(3, 9));
}

TEST(PhoneStats, ReportsTheFirstFaultInItsOrder) {
  struct Case {
    std::string name;
    Map map;
    MsgError want;
  };
  Map no_five = minimal();
  no_five.remove(5);
  no_five.remove(1);
  // Maps with two faults pin the reading order. no_five lacks keys 1 and 5 and must report 5, so
  // key 5 is read before key 1; likewise a missing key 4 wins over a bad key 6, and a bad key 7
  // over a missing key 8.
  const Case cases[] = {
      {"key 5 before key 1", no_five, MsgError::missing(5)},
      {"key 5 not a map", minimal().with(5, qor_cbor::Value::array({})), MsgError::wrong_type(5)},
      {"key 1 missing",
       [] {
         Map m = minimal();
         m.remove(1);
         return m;
       }(),
       MsgError::missing(1)},
      {"key 2 negative", minimal().with(2, Negative{3}), MsgError::wrong_type(2)},
      {"key 4 before key 6",
       [] {
         Map m = minimal().with(6, "x");
         m.remove(4);
         return m;
       }(),
       MsgError::missing(4)},
      {"optional key 6 of the wrong kind", minimal().with(6, "x"), MsgError::wrong_type(6)},
      {"key 7 before key 8",
       [] {
         Map m = minimal().with(7, true);
         m.remove(8);
         return m;
       }(),
       MsgError::wrong_type(7)},
      {"key 8 missing",
       [] {
         Map m = minimal();
         m.remove(8);
         return m;
       }(),
       MsgError::missing(8)},
      {"key 11 missing",
       [] {
         Map m = minimal();
         m.remove(11);
         return m;
       }(),
       MsgError::missing(11)},
      {"key 12 bytes", minimal().with(12, qor_cbor::Bytes{1}), MsgError::wrong_type(12)},
      {"key 13 a map", minimal().with(13, Map{}), MsgError::wrong_type(13)},
  };
  for (const Case& c : cases) {
    auto r = PhoneStats::from_map(c.map);
    // The error may be read from a failed result only, so a map that is accepted has to end the
    // test here.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << r.error();
  }
}

TEST(PhoneStats, UnknownKeysAreIgnored) {
  // Both keys lie above the highest known one, 13; they are dropped and do not return when the
  // result is written.
  auto s = PhoneStats::from_map(minimal().with(14, "new").with(40, 1));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->to_map(), minimal());
}

}  // namespace
}  // namespace qor_transfer::msg
