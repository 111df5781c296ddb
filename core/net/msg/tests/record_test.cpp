// The record protocol's messages: summary order and digest, what writers
// leave out, the faults readers report (and the nonsense they let through
// for the exchange to judge), and round trips through a frame.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "qor/net/msg/record.hpp"
#include "qor/record/formats/crypto.hpp"
#include "round_trip.hpp"
#include "wire_samples.hpp"

namespace qor_net::msg {
namespace {

using qor_cbor::Array;
using qor_cbor::Value;
using testing::device;
using testing::line;

Read<RecordMsg> decode(const Map& m) { return RecordMsg::decode(m); }

// The decode must have succeeded before this is called, and the reference lives only as long as r.
// Asking for the wrong message type throws from std::get.
template <class M>
const M& as(const Read<RecordMsg>& r) {
  return std::get<M>(r->msg);
}

// Builds a summary line by hand so that its log and head can have lengths other than the 32 bytes
// a reader takes. line_map(32, 32) is a good line with a count of 3.
Map line_map(std::size_t log_len, std::size_t head_len) {
  return Map{}.with(1, Bytes(log_len, 1)).with(2, 3).with(3, Bytes(head_len, 2));
}

// The digest has the right length but is not computed from the logs. The reader does not compare
// the two, so a fault can only come from what is put under key 1.
Map summary_with(Value logs) {
  return Map{}.with(0, 16).with(1, std::move(logs)).with(2, Bytes(32, 0)).with(3, 1);
}

TEST(Summary, LinesInAnyOrderGiveOneWrittenOrderAndOneDigest) {
  std::vector<SummaryLog> lines;
  // The cast wraps at 256, so the logs come out of order: i = 6 gives 222 and i = 7 gives 259 -
  // 256 = 3. As 37 is odd, the 20 values are all different, and the only repeat is the line for
  // log 37 added below.
  for (std::uint8_t i = 0; i < 20; ++i)
    lines.push_back(line(static_cast<std::uint8_t>(i * 37), i, i));
  // Two lines of one log keep the order they were given in.
  lines.push_back(line(37, 100, 0xf0));
  const Summary first = Summary::make(lines, Summary::kind_all_logs);
  const Bytes written = Value(first.to_map()).encode();
  // A fixed seed gives the same random numbers on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(lines.begin(), lines.end(), rng);
    // The two equal logs in their first order again, for the stable sort.
    auto a = std::find(lines.begin(), lines.end(), line(37, 1, 1));
    // Shuffling only moves lines, so both searches succeed and the iterators can be compared and
    // swapped.
    auto b = std::find(lines.begin(), lines.end(), line(37, 100, 0xf0));
    // Without the swap the line with count 100 could come first, stay first through a stable sort,
    // and give another array and digest than the first summary has.
    if (b < a) std::iter_swap(a, b);
    const Summary again = Summary::make(lines, Summary::kind_all_logs);
    EXPECT_EQ(again.digest, first.digest);
    EXPECT_EQ(again.logs, first.logs);
    EXPECT_EQ(Value(again.to_map()).encode(), written);
  }
  // Only the log bytes are compared, so the two lines of log 37 pass in either order. The checks
  // on same[0] and same[1] settle which comes first.
  EXPECT_TRUE(
      std::is_sorted(first.logs.begin(), first.logs.end(),
                     [](const auto& x, const auto& y) { return x.log.bytes < y.log.bytes; }));
  auto same = std::find_if(first.logs.begin(), first.logs.end(),
                           [](const SummaryLog& l) { return l.log == device(37); });
  // Stops the test before same[1] is read if log 37 is absent or its first line is the last one in
  // the list.
  ASSERT_LT(same + 1, first.logs.end());
  EXPECT_EQ(same[0].count, 1u);
  EXPECT_EQ(same[1].count, 100u);

  auto back = decode(first.to_map());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(as<Summary>(back), first);
}

TEST(Summary, DigestIsTheHashOfKeyOneAsWritten) {
  const Summary s = Summary::make({line(9, 2, 3), line(4, 5, 6)}, 2);
  const Map m = s.to_map();
  // The hash covers the encoded array under key 1 alone, so neither the message type nor the kind
  // under key 3 has a part in it.
  EXPECT_EQ(qor_record::crypto::blake3_256(m.get_u(1)->encode()).bytes, s.digest);
  EXPECT_EQ(summary_digest(s.logs), s.digest);

  // Counts at every head length.
  std::vector<SummaryLog> lines;
  // Logs run down from 200 to 191, so the lines are given in the reverse of their sorted order.
  std::uint8_t log = 200;
  // CBOR holds numbers up to 23 in the first byte, then uses 1, 2, 4 or 8 more bytes. The counts
  // sit on both sides of each step: 23 and 24, 255 and 256, 65535 and 65536, 0xffffffff and
  // 0x100000000.
  for (std::uint64_t count : {0ull, 23ull, 24ull, 255ull, 256ull, 65535ull, 65536ull, 0xffffffffull,
                              0x100000000ull, ~0ull}) {
    lines.push_back(line(log--, count, 7));
  }
  EXPECT_EQ(summary_digest(lines),
            qor_record::crypto::blake3_256(summary_logs_value(lines).encode()).bytes);

  // Written sorted even when the lines were put in by hand out of order.
  Summary by_hand = s;
  // make had sorted the logs as 4, 9; now they stand as 9, 4 while the digest is still the one for
  // the sorted order. The maps are equal only because to_map sorts again, which keeps the written
  // lines in step with the digest.
  std::swap(by_hand.logs[0], by_hand.logs[1]);
  EXPECT_EQ(by_hand.to_map(), m);
}

TEST(Summary, EmptyIsTheHashOfAnEmptyArray) {
  const Summary s = Summary::make({}, 2);
  // 0x80 is the CBOR head of an array with no elements. The digest of an empty summary is thus the
  // hash of this one byte, not of no input at all.
  const std::uint8_t empty_array[] = {0x80};
  const Map expected = Map{}
                           .with(0, 16)
                           .with(1, Array{})
                           .with(2, qor_record::crypto::blake3_256(empty_array).bytes)
                           .with(3, 2);
  EXPECT_EQ(s.to_map(), expected);
}

TEST(Summary, ReaderKeepsLinesAndDigestAsSent) {
  Map m = Summary::make({line(1, 1, 1), line(2, 2, 2)}, 1).to_map();
  // Out of order, duplicated and with a digest of nothing in particular.
  Array lines{Value(line(2, 2, 2).to_map()), Value(line(1, 1, 1).to_map()),
              Value(line(1, 1, 1).to_map())};
  // insert changes m itself and replaces the value already under the key, where with() returns a
  // changed copy.
  m.insert(1, lines);
  m.insert(2, Bytes(32, 0xee));
  auto got = decode(m);
  ASSERT_TRUE(got) << got.error();
  const Summary& s = as<Summary>(got);
  // Decoding neither sorts nor drops repeated lines, and it leaves the digest alone. Code that
  // receives a Summary can't take its order, its uniqueness or its digest for granted.
  EXPECT_EQ(s.logs, (std::vector<SummaryLog>{line(2, 2, 2), line(1, 1, 1), line(1, 1, 1)}));
  Digest sent;
  sent.fill(0xee);
  EXPECT_EQ(s.digest, sent);
}

TEST(Want, FlagsAreWrittenOnlyWhenSet) {
  Want w;
  w.ranges = {WantRange{device(1), 1, std::nullopt}};
  const Map m = w.to_map();
  // A flag that is false and a range without an end are written as absent keys, not as false or
  // null. The reader turns the absence back into false and nullopt, so the message compares equal
  // after the trip.
  EXPECT_EQ(m.get_u(2), nullptr);
  EXPECT_EQ(m.get_u(3), nullptr);
  EXPECT_EQ(m.get_u(1)->as_array()->at(0).as_map()->get_u(3), nullptr);
  auto got = decode(m);
  ASSERT_TRUE(got) << got.error();
  EXPECT_FALSE(as<Want>(got).members_only);
  EXPECT_FALSE(as<Want>(got).mark_ends);
  EXPECT_EQ(as<Want>(got), w);

  // A range that ends before it starts is the exchange's to judge.
  w.ranges = {WantRange{device(1), 9, 2}};
  EXPECT_EQ(as<Want>(decode(w.to_map())), w);
}

TEST(Entries, LimitsAndOptionalKeys) {
  Entries e;
  e.log = device(5);
  e.entries.assign(Entries::max_entries, Bytes{1});
  auto got = decode(e.to_map());
  ASSERT_TRUE(got) << got.error();
  // The literal pins the limit: changing max_entries alone makes this fail, since the constant is
  // part of what both sides of the protocol agree on.
  EXPECT_EQ(as<Entries>(got).entries.size(), 1000u);

  const Map written = e.to_map();
  EXPECT_EQ(written.get_u(3), nullptr);
  EXPECT_EQ(written.get_u(4), nullptr);
  EXPECT_EQ(written.get_u(5), nullptr);
  EXPECT_TRUE(as<Entries>(got).tags.empty());

  e.entries.push_back(Bytes{});
  // to_map writes all 1001 entries without complaint; the limit is enforced on reading. Whoever
  // builds an Entries must split it before sending.
  EXPECT_EQ(decode(e.to_map()).error(), MsgError::above_limit(2));
  // Back to 1000 entries, so that the tags are the only thing over a limit in the next case.
  e.entries.pop_back();
  Map m = e.to_map();
  m.insert(4, Array(1001, Value(Bytes{})));
  EXPECT_EQ(decode(m).error(), MsgError::above_limit(4));
  m.insert(4, Array(1000, Value(Bytes{})));
  EXPECT_EQ(as<Entries>(decode(m)).tags.size(), 1000u);
}

TEST(RecordMsg, TypesAndUnknownKeys) {
  // Key 7 is unknown and below 32, yet it is ignored. Record messages have no critical-key rule,
  // unlike the pairing messages.
  auto synced = decode(Map{}.with(0, 20).with(7, "x"));
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_TRUE(std::holds_alternative<Synced>(synced->msg));
  EXPECT_EQ(synced_map(), Map{}.with(0, 20));

  // 21 is one past Synced, the highest record type here. 5 is a type the pairing decoder knows,
  // but this decoder refuses it.
  EXPECT_EQ(decode(Map{}.with(0, 21)).error(), MsgError::unknown_type(21));
  EXPECT_EQ(decode(Map{}.with(0, 5)).error(), MsgError::unknown_type(5));
  EXPECT_EQ(decode(Map{}.with(0, ~0ull)).error(), MsgError::unknown_type(~0ull));
  // The last map has a record type's number under key 1, which does not count: only key 0 gives
  // the type.
  for (const Map& m : {Map{}, Map{}.with(0, "16"), Map{}.with(0, -16), Map{}.with(1, 16)}) {
    EXPECT_EQ(decode(m).error(), MsgError::no_type()) << m;
  }

  // The record decoder also accepts messages common to several protocols, so its variant holds an
  // ErrorMsg beside the record types.
  auto error = decode(ErrorMsg(codes::ErrorCode::busy, false).to_map());
  ASSERT_TRUE(error) << error.error();
  EXPECT_TRUE(std::holds_alternative<ErrorMsg>(error->msg));
  // A common message's own fault comes through unchanged.
  EXPECT_EQ(decode(Map{}.with(0, 3)).error(), MsgError::missing(1));

  // Keys the reader does not look up are ignored, below 32 as well, and
  // whatever they hold.
  for (const RecordMsg& sample : testing::sample_record_messages()) {
    // Samples of the other types are skipped, so this loop shows nothing about how they treat
    // extra keys.
    if (!std::holds_alternative<Summary>(sample.msg) &&
        !std::holds_alternative<Reject>(sample.msg) &&
        !std::holds_alternative<Synced>(sample.msg)) {
      continue;
    }
    // The extras are an unsigned key below 32, one above it, a text key and a negative key.
    // Decoding must give back exactly the sample, so none of them may leave a trace or a fault.
    Map m =
        sample.to_map().with(9, "nine").with(40, Map{}.with("x", 1)).with("text", 1).with(-1, 0);
    auto got = decode(m);
    ASSERT_TRUE(got) << got.error() << " in " << m;
    EXPECT_EQ(*got, sample) << m;
  }
}

// One malformed map with the exact fault it must give; the text only names the case in failure
// output.
struct BadCase {
  std::string what;
  Map map;
  MsgError error;
};

std::vector<BadCase> bad_cases() {
  // The four base maps are well formed, so a row that spoils one of them has a single fault and
  // its expected error is unambiguous.
  const Map summary = Summary::make({line(1, 1, 1)}, 1).to_map();
  const Map want = Map{}.with(0, 17).with(1, Array{Value(WantRange{device(1), 1, 5}.to_map())});
  const Map entries = Map{}.with(0, 18).with(1, device(1).bytes).with(2, Array{});
  const Map reject = Reject{device(1), 1, 1}.to_map();
  const Value text("x");
  const Value huge(~0ull);
  // Wraps one line in an otherwise good summary. A fault inside it is reported against key 1 of
  // the message, where the list sits, even when the bad value is under key 2 or 3 of the line.
  // want_with does the same for ranges.
  auto with_line = [&](Map line_m) { return summary_with(Array{Value(std::move(line_m))}); };
  auto want_with = [&](Map range) { return want.with(1, Array{Value(std::move(range))}); };
  const Map range = WantRange{device(1), 1, 5}.to_map();
  // Fixed-length fields are tried at 31 and 33 bytes, either side of 32, since a reader that only
  // checked for a minimum would pass one of them. In the row with a text entry the first entry is
  // good, so the reader has to check past the first element.
  return {
      {"summary key 1 absent", Map{}.with(0, 16).with(2, Bytes(32, 0)).with(3, 1),
       MsgError::missing(1)},
      {"summary key 1 a map", summary.with(1, Map{}), MsgError::wrong_type(1)},
      {"summary line not a map", summary_with(Array{Value(1)}), MsgError::wrong_type(1)},
      {"summary line log of 31", with_line(line_map(31, 32)), MsgError::wrong_type(1)},
      {"summary line log of 33", with_line(line_map(33, 32)), MsgError::wrong_type(1)},
      {"summary line head of 31", with_line(line_map(32, 31)), MsgError::wrong_type(1)},
      {"summary line count text", with_line(line_map(32, 32).with(2, text)),
       MsgError::wrong_type(1)},
      {"summary line count negative", with_line(line_map(32, 32).with(2, -1)),
       MsgError::wrong_type(1)},
      {"summary line without head", with_line(Map{}.with(1, Bytes(32, 1)).with(2, 3)),
       MsgError::wrong_type(1)},
      {"summary key 2 absent", Map{}.with(0, 16).with(1, Array{}).with(3, 1), MsgError::missing(2)},
      {"summary key 3 absent", Map{}.with(0, 16).with(1, Array{}).with(2, Bytes(32, 0)),
       MsgError::missing(3)},
      {"summary key 2 of 31", summary.with(2, Bytes(31, 0)), MsgError::wrong_type(2)},
      {"summary key 2 of 33", summary.with(2, Bytes(33, 0)), MsgError::wrong_type(2)},
      {"summary key 2 text", summary.with(2, text), MsgError::wrong_type(2)},
      {"summary key 3 text", summary.with(3, text), MsgError::wrong_type(3)},
      {"summary key 3 bool", summary.with(3, true), MsgError::wrong_type(3)},
      {"want key 1 absent", Map{}.with(0, 17), MsgError::missing(1)},
      {"want key 1 bytes", want.with(1, Bytes(32, 1)), MsgError::wrong_type(1)},
      {"want range log of 33", want_with(range.with(1, Bytes(33, 1))), MsgError::wrong_type(1)},
      {"want range without from", want_with(Map{}.with(1, Bytes(32, 1))), MsgError::wrong_type(1)},
      {"want range to text", want_with(range.with(3, text)), MsgError::wrong_type(1)},
      {"want key 2 integer 1", want.with(2, 1), MsgError::wrong_type(2)},
      {"want key 3 text", want.with(3, text), MsgError::wrong_type(3)},
      {"entries key 1 absent", Map{}.with(0, 18).with(2, Array{}), MsgError::missing(1)},
      {"entries log of 31", entries.with(1, Bytes(31, 1)), MsgError::wrong_type(1)},
      {"entries key 2 absent", Map{}.with(0, 18).with(1, Bytes(32, 1)), MsgError::missing(2)},
      {"entries key 2 a map", entries.with(2, Map{}), MsgError::wrong_type(2)},
      {"entries entry a text", entries.with(2, Array{Value(Bytes{}), text}),
       MsgError::wrong_type(2)},
      {"entries key 3 integer", entries.with(3, 1), MsgError::wrong_type(3)},
      {"entries key 4 bytes", entries.with(4, Bytes{1}), MsgError::wrong_type(4)},
      {"entries tag an array", entries.with(4, Array{Value(Array{})}), MsgError::wrong_type(4)},
      {"entries key 5 negative", entries.with(5, -5), MsgError::wrong_type(5)},
      {"entries key 5 bool", entries.with(5, false), MsgError::wrong_type(5)},
      {"reject key 1 absent", Map{}.with(0, 19).with(2, 1).with(3, 1), MsgError::missing(1)},
      {"reject author of 33", reject.with(1, Bytes(33, 0)), MsgError::wrong_type(1)},
      {"reject key 2 absent", Map{}.with(0, 19).with(1, Bytes(32, 0)).with(3, 1),
       MsgError::missing(2)},
      {"reject key 2 text", reject.with(2, text), MsgError::wrong_type(2)},
      {"reject key 3 absent", Map{}.with(0, 19).with(1, Bytes(32, 0)).with(2, huge),
       MsgError::missing(3)},
      {"reject key 3 map", reject.with(3, Map{}), MsgError::wrong_type(3)},
  };
}

TEST(RecordMsg, FaultsAreReportedAgainstTheirKey) {
  for (const BadCase& c : bad_cases()) {
    auto got = decode(c.map);
    // An accepted map ends the whole test here, because there is no error to compare. A wrong
    // error only marks its case as failed and the loop goes on.
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error(), c.error) << c.what << ": " << c.map;
  }
}

TEST(RecordMsg, HugeNumbersAreReadAsSent) {
  // ~0ull is 18446744073709551615, the largest unsigned number CBOR can hold. It must come back
  // whole, neither refused nor cut to a narrower type.
  Reject r{device(8), ~0ull, ~0ull};
  EXPECT_EQ(as<Reject>(decode(r.to_map())), r);
  // The kind is huge as well as the count, so the reader also lets through kinds it has no name
  // for.
  const Summary s = Summary::make({line(1, ~0ull, 1)}, ~0ull);
  EXPECT_EQ(as<Summary>(decode(s.to_map())), s);
}

TEST(RecordMsg, EveryMessageRoundTripsThroughAFrame) {
  testing::expect_frame_round_trips(testing::sample_record_messages());
}

}  // namespace
}  // namespace qor_net::msg
