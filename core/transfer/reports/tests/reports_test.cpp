/*
 * Checks the report file's reader and writer against each other and against damaged input. The
 * helpers build sample entries and hand-made maps; the tests then cover the round trip, files
 * refused as a whole, single entries that are dropped, and the largest time value.
 */
#include <gtest/gtest.h>

#include <string>

#include "qor/cbor/decode.hpp"
#include "qor/transfer/reports/reports.hpp"

namespace qor_transfer::reports {
namespace {

using qor_cbor::Bytes;
using qor_cbor::Map;
using qor_cbor::Value;

qor_record::ids::DeviceId device(std::uint8_t fill) {
  qor_record::ids::DeviceId d;
  d.bytes.fill(fill);
  return d;
}

// The counts add up: `to_copy` 3 gives 97 stored of 100. It must not exceed 100, or the unsigned
// subtraction wraps.
msg::PhoneStats stats(std::uint64_t to_copy) {
  msg::PhoneStats s;
  s.on_phone = 100;
  s.stored = 100 - to_copy;
  s.to_copy = to_copy;
  s.left_out = {{1, 2}};
  s.not_kept = 1;
  return s;
}

Bytes file_of(const Value& v) { return v.encode(); }

// Takes a `Value` rather than a map so that a test can put something that is no map under key 2.
Map entry_map(const Bytes& id, Value stats_value) {
  return Map{}.with(1, id).with(2, std::move(stats_value));
}

TEST(Reports, WriteThenReadGivesTheSameEntriesInOrder) {
  // The ids 9, 1, 5 are unsorted, so a reader or writer that sorted them would fail here. The
  // optional fields appear set, absent and zero, since 0 must not turn into absent.
  const std::vector<Entry> entries = {
      {device(9), stats(3), 1'780'000'000'000, 41},
      {device(1), stats(0), std::nullopt, 0},
      {device(5), stats(99), 0, std::nullopt},
  };
  const Bytes bytes = to_cbor(entries).encode();
  auto back = from_cbor(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, entries);
}

TEST(Reports, EmptyListIsAUsableFile) {
  auto back = from_cbor(to_cbor({}).encode());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(Reports, UnusableFilesReadAsNothing) {
  // One valid file is the base for both length cases: a byte less cuts the last value short, a
  // byte more leaves data after the map.
  const Bytes good = to_cbor(std::vector<Entry>{{device(2), stats(1), 5, 6}}).encode();
  Bytes truncated(good.begin(), good.end() - 1);
  Bytes trailing = good;
  trailing.push_back(0);
  const std::pair<std::string, Bytes> cases[] = {
      {"empty", {}},
      {"truncated", truncated},
      {"trailing byte", trailing},
      {"not a map", file_of(Value::array({1, 2}))},
      {"version 2", file_of(Map{}.with(1, 2).with(2, Value::array({})))},
      {"no version", file_of(Map{}.with(2, Value::array({})))},
      {"version as text", file_of(Map{}.with(1, "1").with(2, Value::array({})))},
      {"key 2 a map", file_of(Map{}.with(1, 1).with(2, Map{}))},
      {"no key 2", file_of(Map{}.with(1, 1))},
      // {1: 1, 2: []} with the version written in two bytes.
      {"not shortest", Bytes{0xA2, 0x01, 0x18, 0x01, 0x02, 0x80}},
      // Keys out of order.
      {"not canonical", Bytes{0xA2, 0x02, 0x80, 0x01, 0x01}},
  };
  for (const auto& [name, bytes] : cases) EXPECT_FALSE(from_cbor(bytes)) << name;
}

TEST(Reports, ABadEntryCostsOnlyThatEntry) {
  const Bytes id32(32, 7);
  const Value good_stats = stats(4).to_map();
  Map bad_stats = stats(4).to_map();
  // Without this key `from_map` refuses the stats, which drops the entry although its id is good.
  bad_stats.remove(5);
  // Id lengths 31 and 33 sit on either side of the required 32. Of the nine items only the one
  // with `id32`, `good_stats` and unreadable keys 3 and 4 survives.
  const Value file = Map{}.with(1, 1).with(
      2, Value::array({
             entry_map(Bytes(16, 1), good_stats),
             entry_map(Bytes(31, 1), good_stats),
             entry_map(Bytes(33, 1), good_stats),
             Map{}.with(1, "d-not-bytes").with(2, good_stats),
             entry_map(id32, bad_stats),
             entry_map(id32, Value(1)),
             Value("not a map"),
             entry_map(id32, good_stats).with(3, "yesterday").with(4, qor_cbor::Negative{0}),
             Map{}.with(2, good_stats),
         }));
  auto back = from_cbor(file.encode());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  // The fill byte 7 shows that the survivor is the `id32` entry and not one filled with 1.
  EXPECT_EQ((*back)[0].device.bytes[0], 7);
  EXPECT_EQ((*back)[0].stats, stats(4));
  EXPECT_FALSE((*back)[0].last_backup_ms);
  EXPECT_FALSE((*back)[0].kept);
}

TEST(Reports, LargeTimesAreReadAsTheyStand) {
  // Whether a time beyond the signed range is usable is the reader's
  // caller's decision; the file keeps unsigned numbers.
  const Value file = Map{}.with(1, 1).with(
      2, Value::array({entry_map(Bytes(32, 3), stats(0).to_map()).with(3, ~std::uint64_t{0})}));
  // The time is 2^64 - 1, which a signed 64-bit step on the way would turn into -1.
  auto back = from_cbor(file.encode());
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].last_backup_ms, ~std::uint64_t{0});
}

}  // namespace
}  // namespace qor_transfer::reports
