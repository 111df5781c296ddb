// A peer that floods the record: entries of many authors that wait for a
// gap, entries nobody signed, and a long log of a key the family does not
// know. What the record keeps stays within its caps and every entry it did
// not keep is counted or refused.

#include <gtest/gtest.h>

#include "receive_support.hpp"
#include "record_access.hpp"

namespace qor_record::testing {
namespace receive_flood_test {
namespace {

using record::ReceiveReport;

constexpr std::uint64_t kNow = kWall + 10'000'000;

class ReceiveFlood : public RecordFixture {
 protected:
  FamilyRecord rec = memory_record();
  std::optional<ids::DeviceId> peer = TestSigner(7).id();
};

TEST_F(ReceiveFlood, HeldEntriesOfManyAuthorsStayWithinTheTotal) {
  // The held entries nearly full already, in the name of authors no one
  // sends more of.
  const std::size_t room = 12;
  auto junk = std::make_shared<const std::vector<std::uint8_t>>(8, 0x01);
  for (std::size_t i = 0; i < record::kHeldTotal - room; ++i) {
    const ids::DeviceId filler =
        TestSigner(static_cast<std::uint8_t>(0x90 + i / record::kHeldPerAuthor)).id();
    ASSERT_TRUE(record::FamilyRecordTestAccess::hold(rec, filler, i + 2, junk,
                                                     record::HoldReason::gap, kNow, peer));
  }
  // Ten authors each send entries 2 to 4: all wait for entry 1.
  std::uint64_t held = 0;
  std::uint64_t turned_away = 0;
  for (std::uint8_t a = 0; a < 10; ++a) {
    TestSigner author(static_cast<std::uint8_t>(0xa0 + a));
    const auto l = line(author, nullptr, 4, kWall);
    ReceiveReport r = rec.receive(author.id(), batch_of(std::span(l).subspan(1)), peer, kNow);
    held += r.held.size();
    turned_away += r.turned_away;
  }
  EXPECT_EQ(held, room);
  EXPECT_EQ(turned_away, 30u - room);
  EXPECT_EQ(rec.held().size(), record::kHeldTotal);
}

TEST_F(ReceiveFlood, UnsignedOrWronglySignedEntriesAreNeverHeld) {
  TestSigner carol(3);
  TestSigner mallory(0x66);
  // Unsigned entries of carol's, all after a gap.
  std::vector<entry::Entry> unsigned_entries;
  for (std::uint64_t seq = 2; seq <= 50; ++seq) {
    unsigned_entries.push_back(
        fold::testing::make_entry(carol.id(), seq, kWall + seq, 0, kNoteType));
  }
  ReceiveReport r = rec.receive(carol.id(), batch_of(unsigned_entries), peer, kNow);
  EXPECT_TRUE(r.held.empty());
  ASSERT_TRUE(r.first_rejection);
  EXPECT_EQ(r.first_rejection->check, entry::Check::S10);

  // Carol's entries signed by another key, some with a clock far ahead.
  std::vector<entry::Entry> forged;
  for (std::uint64_t seq = 3; seq <= 6; ++seq) {
    entry::UnsignedEntry u;
    u.body = fold::testing::note_body("f", seq);
    u.family = family;
    u.author = carol.id();
    u.seq = seq;
    u.prev = ids::Hash32{};
    u.hlc = {seq % 2 ? kNow + 2 * record::kAheadLimitMs : kWall + seq, 0};
    u.type = kNoteType;
    auto sig = mallory.sign(crypto::Purpose::log_entry, qor_cbor::Value(u.envelope()).encode());
    ASSERT_TRUE(sig);
    qor_cbor::Map m = u.envelope();
    m.insert(8, *sig);
    auto e = entry::Entry::decode(qor_cbor::Value(m).encode());
    ASSERT_TRUE(e);
    forged.push_back(*e);
  }
  for (const auto& e : forged) {
    ReceiveReport one = rec.receive(carol.id(), batch_of({e}), peer, kNow);
    EXPECT_TRUE(one.held.empty());
    ASSERT_TRUE(one.first_rejection);
    EXPECT_EQ(one.first_rejection->check, entry::Check::S10);
  }
  EXPECT_TRUE(rec.held().empty());
  EXPECT_TRUE(rec.single_map().empty());
}

TEST_F(ReceiveFlood, AStrangersLogIsKeptSmall) {
  TestSigner stranger(0x5e);
  const std::string big(60'000, 's');
  std::vector<entry::Entry> l;
  for (std::uint64_t seq = 1; seq <= 20; ++seq) {
    l.push_back(entry_at(stranger, seq, seq == 1 ? std::nullopt : std::optional(l.back().hash()),
                         {kWall + seq, 0}, kNoteType, big));
  }
  ReceiveReport r = rec.receive(stranger.id(), batch_of(l), peer, kNow);
  const auto kept = rec.log(stranger.id()).size();
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 20u);
  EXPECT_EQ(r.turned_away, 20u - kept);
  EXPECT_FALSE(r.log_full);  // not the family's 64 MiB cap
  std::uint64_t size = logfile::kHeaderSize;
  for (const auto& e : rec.log(stranger.id())) size += 4 + e.bytes().size();
  EXPECT_LE(size, record::kStrangerLogCap);
}

}  // namespace
}  // namespace receive_flood_test
}  // namespace qor_record::testing
