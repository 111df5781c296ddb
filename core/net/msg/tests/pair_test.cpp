// The pairing protocol's messages: the critical-key rule, the faults each
// field reports, the limits, and round trips through a frame.

#include <gtest/gtest.h>

#include <string>

#include "qor/net/msg/pair.hpp"
#include "round_trip.hpp"
#include "wire_samples.hpp"

namespace qor_net::msg {
namespace pair_test {
namespace {

using qor_cbor::Array;
using qor_cbor::Value;

Read<PairMsg> decode(const Map& m) { return PairMsg::decode(m); }

// Works only on a decode that succeeded, since the result is dereferenced unchecked here. std::get
// throws if the message is of another type, so a wrong type fails the test. The reference points
// into r, so a temporary result must be used within the same expression.
template <class M>
const M& as(const Read<PairMsg>& r) {
  return std::get<M>(r->msg);
}

// Each step appends one two-byte character, so scalars(64) is 128 bytes long and is still accepted
// by a limit of 64.
std::string scalars(std::size_t n) {
  std::string s;
  // Two-byte scalars: the limit counts characters, not bytes.
  for (std::size_t i = 0; i < n; ++i) s += "\xc3\xa9";
  return s;
}

TEST(PairMsg, DoneAndAbort) {
  auto done = decode(Map{}.with(0, 6).with(1, true));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(std::holds_alternative<PairDone>(done->msg));
  EXPECT_EQ(PairDone{}.to_map(), Map{}.with(0, 6).with(1, true));
  // Key 1 must hold exactly true: false and the integer 1 are both faults of the field, so neither
  // can be taken for a finished pairing.
  EXPECT_EQ(decode(Map{}.with(0, 6).with(1, false)).error(), MsgError::wrong_type(1));
  EXPECT_EQ(decode(Map{}.with(0, 6).with(1, 1)).error(), MsgError::wrong_type(1));
  EXPECT_EQ(decode(Map{}.with(0, 6)).error(), MsgError::missing(1));

  auto abort = decode(Map{}.with(0, 7).with(1, 13));
  ASSERT_TRUE(abort) << abort.error();
  EXPECT_EQ(as<PairAbort>(abort).reason, codes::AbortReason::cancelled);
  // Key 2 is below 32 and not one of type 7's keys, so the whole message is refused. Key 40 in the
  // next case is equally unknown but ignored, even with a nested map as its value.
  EXPECT_EQ(decode(Map{}.with(0, 7).with(1, 13).with(2, 0)).error(), MsgError::unknown_critical(2));
  auto with_40 = decode(Map{}.with(0, 7).with(1, 13).with(40, Map{}.with("any", Array{})));
  ASSERT_TRUE(with_40) << with_40.error();
  EXPECT_EQ(as<PairAbort>(with_40).reason, codes::AbortReason::cancelled);
  // A reason this side has no name for is still a reason.
  EXPECT_EQ(as<PairAbort>(decode(Map{}.with(0, 7).with(1, ~0ull))).reason.code(), ~0ull);
}

TEST(PairMsg, TypeAndKeyChecksComeBeforeFields) {
  // A type that is absent, a text, negative or a bool gives no_type, not wrong_type(0).
  for (const Map& m : {Map{}, Map{}.with(0, "6"), Map{}.with(0, -6), Map{}.with(0, true)}) {
    EXPECT_EQ(decode(m).error(), MsgError::no_type()) << m;
  }
  EXPECT_EQ(decode(Map{}.with(0, 10)).error(), MsgError::unknown_type(10));
  EXPECT_EQ(decode(Map{}.with(0, 0)).error(), MsgError::unknown_type(0));
  // The text key would be a fault by itself, but the type is judged first, so the unknown type is
  // what gets reported.
  EXPECT_EQ(decode(Map{}.with(0, 16).with("x", 1)).error(), MsgError::unknown_type(16));
  // A text or negative key, even beside a fault in a field.
  EXPECT_EQ(decode(Map{}.with(0, 6).with(1, true).with("ok", 1)).error(),
            MsgError::key_not_unsigned());
  // Key 1 is missing as well in these two maps. The fault in the kind of key wins over the missing
  // field.
  EXPECT_EQ(decode(Map{}.with(0, 9).with(-1, 1)).error(), MsgError::key_not_unsigned());
  EXPECT_EQ(decode(Map{}.with(0, 9).with(Bytes{1}, 1)).error(), MsgError::key_not_unsigned());
  // The first unknown critical key, before a missing field.
  EXPECT_EQ(decode(Map{}.with(0, 1).with(5, 0).with(9, 0)).error(), MsgError::unknown_critical(5));
  // 31 is the highest critical key number; from 32 up an unknown key is ignored.
  EXPECT_EQ(decode(Map{}.with(0, 9).with(31, 0)).error(), MsgError::unknown_critical(31));
}

TEST(PairMsg, EachTypeAcceptsItsOwnCriticalKeysOnly) {
  // A message type and the critical keys its decoder knows. The list must change together with the
  // decoder when a type gains or loses a key below 32.
  struct Case {
    std::uint64_t type;
    std::vector<std::uint64_t> keys;
  };
  const std::vector<Case> cases = {{1, {1, 2, 3, 4}},
                                   {2, {1, 2}},
                                   {3, {1, 2, 3, 4, 5, 6, 7, 8}},
                                   {4, {1, 2, 3}},
                                   {5, {1, 2, 3, 4, 5, 7, 8, 9, 10, 11}},
                                   {6, {1}},
                                   {7, {1}},
                                   {8, {1}},
                                   {9, {1}}};
  for (const Case& c : cases) {
    // Key 0 is left out because it holds the type, and the loop stops at 31 because later keys are
    // not critical.
    for (std::uint64_t key = 1; key < 32; ++key) {
      // A value no field accepts: a known key fails on its field, an
      // unknown one on the key.
      auto got = decode(Map{}.with(0, c.type).with(key, Map{}));
      ASSERT_FALSE(got);
      // For a known key only the kind of fault is checked. With type 1 and key 3 alone, keys 1, 2
      // and 4 are missing too, so the fault reported need not be about key 3.
      const bool known = std::find(c.keys.begin(), c.keys.end(), key) != c.keys.end();
      if (known) {
        EXPECT_NE(got.error().kind(), MsgError::Kind::unknown_critical) << c.type << " key " << key;
      } else {
        EXPECT_EQ(got.error(), MsgError::unknown_critical(key)) << c.type << " key " << key;
      }
    }
  }
}

TEST(PairMsg, HelloAndJoinFields) {
  // This relies on the first sample being a PairHello; std::get throws if the samples are
  // reordered. Each with() below gives a changed copy in which one field is replaced, so every
  // case starts from the same good map.
  const Map hello = std::get<PairHello>(testing::sample_pair_messages()[0].msg).to_map();
  // A byte string of the wrong length, the empty one included, counts as a wrong type and not as a
  // passed limit.
  for (std::size_t n : {7u, 9u, 0u}) {
    EXPECT_EQ(decode(hello.with(3, Bytes(n, 1))).error(), MsgError::wrong_type(3)) << n;
  }
  EXPECT_EQ(decode(hello.with(2, Bytes(32, 1))).error(), MsgError::wrong_type(2));
  EXPECT_EQ(decode(hello.with(1, "1")).error(), MsgError::wrong_type(1));

  const PairJoin full = testing::full_join();
  const Map join = full.to_map();
  Map at_limit = join.with(5, scalars(64)).with(8, scalars(64)).with(33, scalars(64));
  ASSERT_TRUE(decode(at_limit)) << decode(at_limit).error();
  EXPECT_EQ(decode(join.with(5, scalars(65))).error(), MsgError::above_limit(5));
  EXPECT_EQ(decode(join.with(8, scalars(65))).error(), MsgError::above_limit(8));
  EXPECT_EQ(decode(join.with(33, scalars(65))).error(), MsgError::above_limit(33));
  EXPECT_EQ(decode(join.with(6, std::string(1025, 'm'))).error(), MsgError::above_limit(6));
  // Keys from 32 up may be unknown to a reader, but one that knows them still checks their values:
  // the integer 1 is no bool, and -1 is no unsigned number. Only the truly unknown key 35 is
  // passed over.
  EXPECT_EQ(decode(join.with(34, 1)).error(), MsgError::wrong_type(34));
  EXPECT_EQ(decode(join.with(32, -1)).error(), MsgError::wrong_type(32));
  EXPECT_EQ(decode(join.with(35, "later")).value(), PairMsg{full});

  Map bare = join;
  // Critical means that a reader must know the key, not that a writer must send it: 7 and 8 are
  // below 32 and may still be absent.
  for (std::uint64_t key : {7, 8, 32, 33, 34}) bare.remove(key);
  auto got = decode(bare);
  ASSERT_TRUE(got) << got.error();
  const PairJoin& j = as<PairJoin>(got);
  EXPECT_FALSE(j.free_bytes || j.owner || j.clock_ms || j.maker || j.no_big_files);
  // Written false by another implementation: the same as absent.
  EXPECT_FALSE(as<PairJoin>(decode(bare.with(34, false))).no_big_files);
  // These keys are required, and the fault names the very key that was taken out.
  for (std::uint64_t key : {1, 2, 3, 4, 5, 6}) {
    Map missing = join;
    missing.remove(key);
    EXPECT_EQ(decode(missing).error(), MsgError::missing(key)) << key;
  }
}

TEST(PairMsg, WelcomeLimitsAndLists) {
  const PairWelcome full = testing::full_pair_welcome();
  const Map m = full.to_map();
  // Index 4 is the fifth alternative of the variant, the one for type 5. The entries are single
  // bytes that mean nothing, so this also shows that decoding counts them without looking inside.
  EXPECT_EQ(decode(m.with(5, Array(10000, Value(Bytes{1})))).value().msg.index(), 4u);
  EXPECT_EQ(decode(m.with(5, Array(10001, Value(Bytes{1})))).error(), MsgError::above_limit(5));
  EXPECT_EQ(decode(m.with(2, Array(65, Value(Bytes{})))).error(), MsgError::above_limit(2));
  EXPECT_EQ(decode(m.with(4, Array(65, Value(Bytes{})))).error(), MsgError::above_limit(4));
  EXPECT_EQ(decode(m.with(8, Array(17, Value("a")))).error(), MsgError::above_limit(8));
  // All three lists stand at their limits at once, so the refusals above come from the one extra
  // element.
  EXPECT_TRUE(decode(m.with(2, Array(64, Value(Bytes{})))
                         .with(4, Array(64, Value(Bytes{})))
                         .with(8, Array(16, Value("a")))));
  // Key 6 is a gap in this type's numbering, and below 32 a gap is as critical as any other
  // unknown key.
  EXPECT_EQ(decode(m.with(6, Bytes{})).error(), MsgError::unknown_critical(6));
  EXPECT_EQ(decode(m.with(9, Bytes(15, 0))).error(), MsgError::wrong_type(9));
  // The second number is 4294967296, one more than 32 bits can hold. It is refused, not cut down
  // to 0.
  EXPECT_EQ(decode(m.with(11, Array{Value(1), Value(std::uint64_t{1} << 32)})).error(),
            MsgError::wrong_type(11));
  EXPECT_EQ(decode(m.with(11, Array{Value(1)})).error(), MsgError::wrong_type(11));
  EXPECT_EQ(decode(m.with(5, Array{Value("entry")})).error(), MsgError::wrong_type(5));
  EXPECT_EQ(decode(m.with(1, "cert")).error(), MsgError::wrong_type(1));

  Map bare = m;
  // An absent key 4 reads as an empty list, so a receiver can't tell the two apart.
  bare.remove(4);
  auto got = decode(bare);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(as<PairWelcome>(got).recovery_key_entries.empty());

  const Map minimal = PairWelcome{}.to_map();
  // An empty list is left out under key 4 but written as an empty array under 2, 5 and 8, because
  // the reader reports those three as missing when they are absent.
  EXPECT_EQ(minimal.get_u(4), nullptr);
  EXPECT_EQ(*minimal.get_u(5), Value(Array{}));
  EXPECT_EQ(*minimal.get_u(2), Value(Array{}));
  EXPECT_EQ(*minimal.get_u(8), Value(Array{}));
  for (std::uint64_t key : {1, 2, 3, 5, 8, 11}) {
    Map missing = m;
    missing.remove(key);
    EXPECT_EQ(decode(missing).error(), MsgError::missing(key)) << key;
  }
}

TEST(PairMsg, WritersPutKeysInTableOrder) {
  std::vector<std::uint64_t> keys;
  // The keys are collected in the map's own order, so the comparison checks their order as well as
  // their presence. Both samples need their optional fields filled, or keys would be lacking from
  // the lists.
  for (const auto& [k, v] : testing::full_join().to_map()) keys.push_back(*k.as_uint());
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 32, 33, 34}));
  keys.clear();
  for (const auto& [k, v] : testing::full_pair_welcome().to_map()) keys.push_back(*k.as_uint());
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11}));
}

TEST(PairMsg, EveryMessageRoundTripsThroughAFrame) {
  // A message type is covered here only if the samples hold one of it.
  testing::expect_frame_round_trips(testing::sample_pair_messages());
}

}  // namespace
}  // namespace pair_test
}  // namespace qor_net::msg
