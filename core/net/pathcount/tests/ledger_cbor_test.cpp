/*
 * Checks the ledger's file form from both sides. Ledgers filled through the public calls are
 * encoded and read back, while hand-built CBOR maps feed the reader input that the writer would
 * not produce, such as wrong types, duplicate records and too many days. The last test hands an
 * encoded file to a Python script, so that the format is also checked by a separate CBOR reader.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "qor/cbor/decode.hpp"
#include "qor/cbor/value.hpp"
#include "qor/net/pathcount/ledger.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "support.hpp"

namespace qor_net::pathcount {
namespace {

using qor_cbor::Array;
using qor_cbor::Map;
using qor_cbor::Value;
using testing::device;
using testing::noon;

// Direct sessions default to 1 so that a record is not all zero, which to_cbor would leave out.
Map day_record(std::uint8_t dev, std::uint64_t day, std::uint64_t direct = 1) {
  return Map{}.with(1, device(dev).bytes).with(2, day).with(3, direct);
}

// Wraps the records in a version 1 file; extra adds further top-level keys, such as 10 for the
// last logged day and 11 for the contacts.
std::vector<std::uint8_t> file(Array days, Map extra = {}) {
  Map top = Map{}.with(1, 1).with(2, std::move(days));
  for (const auto& [k, v] : extra) top.insert(k, v);
  return Value(std::move(top)).encode();
}

TEST(LedgerCbor, RoundTrip) {
  PathLedger ledger;
  ledger.add_bytes(device(1), noon(20'000), true, 5, 6);
  ledger.end_session(device(1), noon(20'001), PathKind::mixed);
  ledger.end_session(device(3), noon(20'001), PathKind::relayed);
  // A device with a contact and no day record, so its time can come back through the contact list
  // alone.
  ledger.touch(device(4), 77);
  ledger.take_day_to_log(noon(20'001));
  auto back = PathLedger::from_cbor(ledger.to_cbor());
  ASSERT_TRUE(back);
  // Loading does not count as a change that needs saving.
  EXPECT_FALSE(back->take_dirty());
  EXPECT_EQ(back->days(), ledger.days());
  EXPECT_EQ(back->contacts(), ledger.contacts());
  // The day taken at noon of day 20001 is the one before it.
  EXPECT_EQ(back->last_logged_day(), 20'000u);
  EXPECT_EQ(back->to_cbor(), ledger.to_cbor());
}

TEST(LedgerCbor, EmptyLedgerIsVersionAndEmptyDays) {
  EXPECT_EQ(PathLedger{}.to_cbor(), Value(Map{}.with(1, 1).with(2, Array{})).encode());
  // A day whose counters are all zero is not written.
  PathLedger ledger;
  ledger.touch(device(1), 1);
  // The zero day comes in through from_cbor, which does not filter such records; leaving them out
  // is the writer's work.
  ledger.merge(*PathLedger::from_cbor(file({Value(day_record(2, 5, 0))})));
  auto m = qor_cbor::decode(ledger.to_cbor());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->as_map()->get_array(2)->empty());
}

TEST(LedgerCbor, UnreadableFilesGiveNothing) {
  // From the third entry on, the bytes are well-formed CBOR and from_cbor's own checks refuse
  // them: version 2, no day list, a map in place of the list, no version, and an array at the top.
  const std::vector<std::vector<std::uint8_t>> bad{
      {},
      {0xa1, 0x01},
      Value(Map{}.with(1, 2).with(2, Array{})).encode(),
      Value(Map{}.with(1, 1)).encode(),
      Value(Map{}.with(1, 1).with(2, Map{})).encode(),
      Value(Map{}.with(2, Array{})).encode(),
      Value(Array{}).encode(),
  };
  for (std::size_t i = 0; i < bad.size(); ++i) EXPECT_FALSE(PathLedger::from_cbor(bad[i])) << i;
}

TEST(LedgerCbor, RecordsThatDoNotFitAreSkipped) {
  // The days that fit all lie within 30 days of 999'999, the newest accepted one. Older ones would
  // be pruned after the load, and the test could not tell that from a skipped record.
  Array days{
      Value(day_record(1, 999'999)),
      Value(day_record(1, 1'000'000)),
      Value(7),
      Value(Map{}.with(1, qor_cbor::Bytes(31, 1)).with(2, 999'990)),
      Value(Map{}.with(1, device(2).bytes).with(2, "999990")),
      Value(day_record(3, 999'990).with(4, "x").with(5, Array{}).with(6, 12).with(42, "unknown")),
      Value(day_record(4, 999'995, 1)),
      Value(day_record(4, 999'995, 9)),  // a later record replaces the earlier
  };
  // Device 6 has no time and is skipped; device 5 appears twice and keeps the later entry, 4.
  Array contacts{Value(Map{}.with(1, device(5).bytes).with(2, 3)),
                 Value(Map{}.with(1, device(6).bytes)),
                 Value(Map{}.with(1, device(5).bytes).with(2, 4)), Value(1)};
  auto ledger = PathLedger::from_cbor(
      file(std::move(days), Map{}.with(10, "x").with(11, std::move(contacts))));
  ASSERT_TRUE(ledger);
  const auto got = ledger->days();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.at({device(1), 999'999}).sessions_direct, 1u);
  // The text under key 4 and the array under key 5 read as 0 and key 42 is ignored, while the good
  // counters of the same record are kept.
  EXPECT_EQ(got.at({device(3), 999'990}), (DayCount{.sessions_direct = 1, .direct_received = 12}));
  EXPECT_EQ(got.at({device(4), 999'995}).sessions_direct, 9u);
  // Text under key 10 leaves the day unset and does not make the file unreadable.
  EXPECT_FALSE(ledger->last_logged_day());
  EXPECT_EQ(ledger->contacts(), (std::map<DeviceId, std::uint64_t>{{device(5), 4}}));
}

TEST(LedgerCbor, FortyDaysKeepTheNewestThirty) {
  Array days;
  for (std::uint64_t d = 100; d < 140; ++d) days.emplace_back(day_record(1, d));
  auto ledger = PathLedger::from_cbor(file(std::move(days), Map{}.with(10, 138)));
  ASSERT_TRUE(ledger);
  auto got = ledger->days();
  ASSERT_EQ(got.size(), 30u);
  // The newest day is 139, so the 30 days kept are 110 to 139.
  EXPECT_EQ(got.begin()->first.second, 110u);
  EXPECT_EQ(ledger->last_logged_day(), 138u);
  // Day 138, the one before noon(139), is already marked as logged in the file.
  EXPECT_FALSE(ledger->take_day_to_log(noon(139)));
}

TEST(LedgerCbor, Cbor2ReadsItCanonically) {
  PathLedger ledger;
  // The largest 64-bit value shows that counters survive as unsigned integers in the other reader.
  ledger.add_bytes(device(0xee), noon(20'000), false, ~0ull, 1);
  ledger.end_session(device(0x01), noon(20'000), PathKind::relayed);
  ledger.take_day_to_log(noon(20'000));
  qor_testkit::TempDir dir("qor-pathcount-cbor2");
  const auto bytes = ledger.to_cbor();
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the script opens it.
  std::ofstream(dir.path() / "f", std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  auto r = qor_testkit::run_command(
      "/usr/bin/python3 '" + std::string(qor_testing::source_dir() + "/core/net/pathcount/data") +
      "/cbor2_check.py' '" + (dir.path() / "f").string() + "'");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // This is the record of device 1, with its one relayed session.
  EXPECT_NE(r.out.find("2: 20000, 3: 0, 4: 1, 5: 0, 6: 0, 7: 0, 8: 0, 9: 0}"), std::string::npos)
      << r.out;
  // Pins the order of the top-level keys and that the contacts start with device 1, although
  // device 0xee was counted first.
  EXPECT_NE(r.out.find("6: 18446744073709551615, 7: 1, 8: 0, 9: 0}], 10: 19999, 11: [{1: b'\\x01"),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace qor_net::pathcount
