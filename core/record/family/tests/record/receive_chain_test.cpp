// The chain receive: the checks in their order, where a batch ends, held
// entries and their retries, and the note that a peer holds more of the
// own log.

#include <gtest/gtest.h>

#include "receive_support.hpp"
#include "record_access.hpp"

namespace qor_record::testing {
namespace receive_chain_test {
namespace {

using record::HeldItem;
using record::HoldReason;
using record::ReceiveReport;

// Receive time in milliseconds, 10,000 seconds after kWall. Entries stamped near kWall are
// therefore well in the past, and only the clock tests build entries that run ahead of it.
constexpr std::uint64_t kNow = kWall + 10'000'000;

// Holds one record that the tests feed through receive(). A test that loops over cases assigns a
// fresh record to rec at the start of each pass, so that chains, held entries and refusals of one
// case don't reach the next.
class ReceiveChain : public RecordFixture {
 protected:
  FamilyRecord rec = memory_record();
  TestSigner carol{3};
  std::optional<ids::DeviceId> peer = TestSigner(7).id();

  // The author names the log the batch is meant for and is not read from the entries, so a test
  // can put carol's entry into a batch for bob's log.
  ReceiveReport receive(const TestSigner& author, const Batch& batch, std::uint64_t now = kNow) {
    return rec.receive(author.id(), batch, peer, now);
  }
  // An author without a chain gives an empty list, so a test can compare the result without first
  // checking that the chain exists.
  std::vector<std::uint64_t> chain_seqs(const TestSigner& s) const {
    auto it = rec.chains().find(s.id());
    return it == rec.chains().end() ? std::vector<std::uint64_t>{} : seqs(it->second);
  }
};

TEST_F(ReceiveChain, EmptyBatchChangesNothing) {
  const auto before = rec.state();
  ReceiveReport r = receive(bob, {});
  EXPECT_TRUE(r.empty());
  EXPECT_TRUE(rec.chains().empty());
  EXPECT_EQ(rec.state(), before);
}

TEST_F(ReceiveChain, StoresInOrderThenCountsWhatItHas) {
  const auto chain = line(bob, nullptr, 5, kWall);
  ReceiveReport first = receive(bob, batch_of(chain));
  EXPECT_EQ(first.stored, places(bob.id(), {1, 2, 3, 4, 5}));
  EXPECT_EQ(chain_seqs(bob), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(rec.latest_hlc(), chain.back().hlc());
  // The stored log is compared byte for byte with the file the chain should give, so an entry
  // missing, doubled or out of order would show here even if the chain in memory were right.
  EXPECT_EQ(memory.snapshot().logs.at(bob.id()), log_file(bob, chain));

  ReceiveReport again = receive(bob, batch_of(chain));
  EXPECT_EQ(again.already_had, 5u);
  EXPECT_TRUE(again.stored.empty());
  EXPECT_EQ(memory.snapshot().logs.at(bob.id()), log_file(bob, chain));
}

// The third entry of a batch is bad: the two before it are stored, it is
// refused with its check, and nothing after it is looked at.
TEST_F(ReceiveChain, BadEntryEndsTheBatch) {
  const auto good = line(bob, nullptr, 2, kWall);
  // Each clock is kWall plus the seq, so the clocks rise along the line and don't fail the clock
  // check themselves.
  const auto after = [&](std::uint64_t seq, const entry::Entry& prev) {
    return entry_at(bob, seq, prev.hash(), {kWall + seq, 0});
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> third;
    entry::Check check;
    // Whether the bytes can be read as an entry at all. If they can't, there is no seq or hash to
    // report and the refusal leaves both empty.
    bool decodes;
  };
  const auto third = after(3, good[1]);
  auto bad_sig = std::vector<std::uint8_t>(third.bytes().begin(), third.bytes().end());
  // Flipping one bit of the last byte leaves an entry that still decodes, so it gets as far as the
  // signature check and fails with S10.
  bad_sig.back() ^= 0x01;
  // Each readable case has seq 3 and links to the second good entry, so only the named fault can
  // explain its check. For the clock case, a value equal to the predecessor's is already too
  // early.
  const std::vector<Case> cases = {
      {"other family",
       batch_of({entry_at(bob, 3, good[1].hash(), {kWall + 3, 0}, kNoteType, "x",
                          test_family(0x22))})[0],
       entry::Check::S4, true},
      {"other author", batch_of({entry_at(carol, 3, good[1].hash(), {kWall + 3, 0})})[0],
       entry::Check::S5, true},
      {"not an entry", {0xa1, 0x00}, entry::Check::S2, false},
      {"too large", std::vector<std::uint8_t>(entry::kMaxEntryBytes + 1, 0), entry::Check::S1,
       false},
      {"bad signature", bad_sig, entry::Check::S10, true},
      {"clock not later", batch_of({entry_at(bob, 3, good[1].hash(), good[1].hlc())})[0],
       entry::Check::S8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both good entries must be stored anew in each case, and the count of one refusal below holds
    // only for a record that has refused nothing yet.
    rec = memory_record();
    Batch b = batch_of(good);
    b.push_back(c.third);
    // The fourth and fifth entries follow the good third, not the bad one. Had the record gone on
    // to them, they would lie behind a gap at 3 and be held, so the empty held lists below show
    // that the batch really ended.
    const auto fourth = after(4, third);
    b.push_back(batch_of({fourth})[0]);
    b.push_back(batch_of({after(5, fourth)})[0]);

    ReceiveReport r = receive(bob, b);
    EXPECT_EQ(r.stored, places(bob.id(), {1, 2}));
    EXPECT_TRUE(r.held.empty());
    EXPECT_TRUE(rec.held().empty());
    ASSERT_TRUE(r.first_rejection);
    EXPECT_EQ(r.first_rejection->check, c.check);
    // The refusal names the author whose log was being received, which is bob even in the case
    // where carol signed the entry.
    EXPECT_EQ(r.first_rejection->author, bob.id());
    EXPECT_EQ(r.first_rejection->from, peer);
    EXPECT_EQ(r.first_rejection->at_ms, kNow);
    EXPECT_EQ(r.first_rejection->seq.has_value(), c.decodes);
    EXPECT_EQ(r.first_rejection->hash.has_value(), c.decodes);
    ASSERT_EQ(rec.rejected().size(), 1u);
    EXPECT_EQ(rec.rejected().back(), *r.first_rejection);
    EXPECT_EQ(chain_seqs(bob), (std::vector<std::uint64_t>{1, 2}));
  }
}

// A batch of many entries, whose signatures are checked on several
// threads ahead of the chain's checks: a bad signature deep in it still
// ends the batch right there, and the same batch again is only counted.
TEST_F(ReceiveChain, BadSignatureDeepInALargeBatchEndsItThere) {
  const auto chain = line(bob, nullptr, 600, kWall);
  Batch b = batch_of(chain);
  // Index 450 is seq 451, because seqs start at 1. The 450 entries before it are intact and must
  // all be stored.
  b[450].back() ^= 0x01;

  ReceiveReport r = receive(bob, b);
  EXPECT_EQ(r.stored.size(), 450u);
  EXPECT_EQ(r.stored.back(), Place(bob.id(), 450));
  ASSERT_TRUE(r.first_rejection);
  EXPECT_EQ(r.first_rejection->check, entry::Check::S10);
  EXPECT_EQ(r.first_rejection->seq, 451u);
  EXPECT_EQ(chain_seqs(bob).size(), 450u);
  EXPECT_EQ(memory.snapshot().logs.at(bob.id()),
            log_file(bob, std::span<const entry::Entry>(chain).first(450)));

  // The good rest after the entries held: stored, the held ones counted.
  ReceiveReport rest = receive(bob, batch_of(chain));
  // The whole line is sent again with its good signature: 450 entries are counted as known and the
  // remaining 600 - 450 = 150 are stored, starting at the place that was refused before.
  EXPECT_EQ(rest.already_had, 450u);
  EXPECT_EQ(rest.stored.size(), 150u);
  EXPECT_FALSE(rest.first_rejection);
  EXPECT_EQ(memory.snapshot().logs.at(bob.id()), log_file(bob, chain));
}

// Entries the chain holds are counted without their signatures mattering,
// while a rival of a held entry in the same large batch is checked: one
// with a bad signature is refused.
TEST_F(ReceiveChain, RivalWithABadSignatureInALargeBatchIsRefused) {
  const auto chain = line(bob, nullptr, 300, kWall);
  ASSERT_TRUE(receive(bob, batch_of(chain)).first_rejection == std::nullopt);
  Batch b = batch_of(std::span<const entry::Entry>(chain).first(200));
  // The chain already has its own entry at 201, so this one, linked to the same entry 200,
  // competes for a taken place. The signature must be checked before it is noted as a fork, which
  // is why forks stays empty below.
  auto rival = entry_at(bob, 201, chain[199].hash(), {kWall + 200, 1}, kNoteType, "rival");
  b.emplace_back(rival.bytes().begin(), rival.bytes().end());
  b.back().back() ^= 0x01;

  ReceiveReport r = receive(bob, b);
  EXPECT_EQ(r.already_had, 200u);
  EXPECT_TRUE(r.stored.empty());
  EXPECT_TRUE(r.forks.empty());
  ASSERT_TRUE(r.first_rejection);
  EXPECT_EQ(r.first_rejection->check, entry::Check::S10);
  EXPECT_EQ(r.first_rejection->seq, 201u);
  EXPECT_EQ(memory.snapshot().logs.at(bob.id()), log_file(bob, chain));
}

// Refusals are put in directly, with seq serving as a label. After 201 of them the oldest has been
// dropped, so the list runs from 2 to 201.
TEST_F(ReceiveChain, RefusalRingKeepsTheLatest200) {
  for (std::uint64_t i = 1; i <= 201; ++i) {
    record::Rejected r;
    r.seq = i;
    ::qor_record::record::FamilyRecordTestAccess::reject(rec, r);
  }
  ASSERT_EQ(rec.rejected().size(), 200u);
  EXPECT_EQ(rec.rejected().front().seq, 2u);
  EXPECT_EQ(rec.rejected().back().seq, 201u);
}

// The limit is 86,400,000 ms, or 24 hours, past the receive time, and that exact value is still
// allowed. Against the predecessor the wall time decides first: a wall one millisecond earlier is
// refused even though its counter is 9 and not 5.
TEST_F(ReceiveChain, ClockLimits) {
  struct Case {
    const char* name;
    std::uint64_t wall;
    std::uint32_t counter;
    enum { stored, refused, held } outcome;
  };
  // After a first entry at (kWall, 5).
  const std::vector<Case> cases = {
      {"24 hours ahead", kNow + 86'400'000, 0, Case::stored},
      {"one millisecond more", kNow + 86'400'001, 0, Case::held},
      {"same clock value", kWall, 5, Case::refused},
      {"same wall, higher counter", kWall, 6, Case::stored},
      {"earlier wall", kWall - 1, 9, Case::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rec = memory_record();
    const auto first = entry_at(bob, 1, std::nullopt, {kWall, 5});
    const auto second = entry_at(bob, 2, first.hash(), {c.wall, c.counter});
    // The third entry shares the second's wall time with a counter one higher, so it is stored or
    // held along with it. After a refusal it is not reached.
    const auto third = entry_at(bob, 3, second.hash(), {c.wall, c.counter + 1});
    ReceiveReport r = receive(bob, batch_of({first, second, third}));
    switch (c.outcome) {
      case Case::stored: EXPECT_EQ(r.stored, places(bob.id(), {1, 2, 3})); break;
      case Case::refused:
        EXPECT_EQ(r.stored, places(bob.id(), {1}));
        ASSERT_TRUE(r.first_rejection);
        EXPECT_EQ(r.first_rejection->check, entry::Check::S8);
        break;
      case Case::held:
        EXPECT_EQ(r.stored, places(bob.id(), {1}));
        // Entry 3 also lacks its predecessor in the chain, yet its reason is clock_ahead and not
        // gap, as its own clock is past the limit too.
        EXPECT_EQ(r.held, (std::vector<HeldItem>{{bob.id(), 2, HoldReason::clock_ahead},
                                                 {bob.id(), 3, HoldReason::clock_ahead}}));
        EXPECT_EQ(rec.held().size(), 2u);
        break;
    }
  }
}

// The floor itself is allowed and one millisecond below it is not. The refused entry doesn't take
// up seq 1, so the second entry can still start the chain in the same record.
TEST_F(ReceiveChain, ClockFloorAtTheFirstEntry) {
  ReceiveReport early =
      receive(bob, batch_of({entry_at(bob, 1, std::nullopt, {hlc::kClockFloorMs - 1, 0})}));
  ASSERT_TRUE(early.first_rejection);
  EXPECT_EQ(early.first_rejection->check, entry::Check::S8);
  ReceiveReport floor =
      receive(bob, batch_of({entry_at(bob, 1, std::nullopt, {hlc::kClockFloorMs, 0})}));
  EXPECT_EQ(floor.stored, places(bob.id(), {1}));
}

TEST_F(ReceiveChain, GapsAreHeldUntilTheirPredecessorsArrive) {
  const auto chain = line(bob, nullptr, 9, kWall);
  receive(bob, batch_of(std::span(chain).first(4)));

  // The offset counts from 0, so subspan(6) is seqs 7 to 9. With the chain ending at 4, entries 5
  // and 6 are missing.
  ReceiveReport ahead = receive(bob, batch_of(std::span(chain).subspan(6)));
  EXPECT_TRUE(ahead.stored.empty());
  EXPECT_EQ(ahead.held, (std::vector<HeldItem>{{bob.id(), 7, HoldReason::gap},
                                               {bob.id(), 8, HoldReason::gap},
                                               {bob.id(), 9, HoldReason::gap}}));
  EXPECT_EQ(rec.held().size(), 3u);

  ReceiveReport filled = receive(bob, batch_of(std::span(chain).subspan(4, 2)));
  // The report covers the entries released from the hold as well as the two just sent, so one call
  // lists 5 to 9.
  EXPECT_EQ(filled.stored, places(bob.id(), {5, 6, 7, 8, 9}));
  EXPECT_TRUE(filled.held.empty());
  EXPECT_TRUE(rec.held().empty());
  EXPECT_EQ(chain_seqs(bob).size(), 9u);
}

TEST_F(ReceiveChain, HoldKeepsAtMost10000PerAuthor) {
  // The hold is filled directly and the bytes are not valid entries. Only author and seq matter to
  // the limit.
  auto bytes = [](std::uint64_t i) {
    return std::make_shared<const std::vector<std::uint8_t>>(8, static_cast<std::uint8_t>(i));
  };
  for (std::uint64_t seq = 1; seq <= 10'001; ++seq) {
    ::qor_record::record::FamilyRecordTestAccess::hold(rec, bob.id(), seq, bytes(seq),
                                                       HoldReason::gap, kNow, peer);
  }
  // When the author's share is full the newcomer is turned away and the earlier ones stay, so
  // 10,001 is the seq that is absent.
  EXPECT_EQ(rec.held().size(), 10'000u);
  EXPECT_FALSE(rec.held().contains({bob.id(), 10'001}));
  // Another author still has room; a held place may still be replaced.
  ::qor_record::record::FamilyRecordTestAccess::hold(rec, carol.id(), 1, bytes(1), HoldReason::gap,
                                                     kNow, peer);
  ::qor_record::record::FamilyRecordTestAccess::hold(rec, bob.id(), 5, bytes(99),
                                                     HoldReason::clock_ahead, kNow + 1, peer);
  // Carol's entry adds one to bob's 10,000. Bob's new bytes for seq 5 replace what was held there,
  // so they add nothing and are accepted although his share is full.
  EXPECT_EQ(rec.held().size(), 10'001u);
  EXPECT_EQ(rec.held().at({bob.id(), 5}).reason, HoldReason::clock_ahead);
}

TEST_F(ReceiveChain, ClockAheadWaitsThroughRetriesAndKeepsItsFirstTime) {
  const auto first = entry_at(bob, 1, std::nullopt, {kWall, 0});
  const std::uint64_t wall = kNow + 30ull * 3'600'000;  // 30 hours ahead
  const auto ahead = entry_at(bob, 2, first.hash(), {wall, 0});
  ReceiveReport r = receive(bob, batch_of({first, ahead}));
  EXPECT_EQ(r.held, (std::vector<HeldItem>{{bob.id(), 2, HoldReason::clock_ahead}}));

  // An hour later the entry is still 29 hours ahead. The failed retry must not reset since_ms,
  // which stays at the time it was first held.
  ReceiveReport still = rec.recheck_held(kNow + 3'600'000);
  EXPECT_TRUE(still.stored.empty());
  EXPECT_EQ(rec.held().at({bob.id(), 2}).since_ms, kNow);

  // At this time, six hours after kNow, the entry is exactly 24 hours ahead, which the limit
  // allows.
  ReceiveReport placed = rec.recheck_held(wall - 86'400'000);
  EXPECT_EQ(placed.stored, places(bob.id(), {2}));
  EXPECT_TRUE(rec.held().empty());
}

TEST_F(ReceiveChain, NewerVersionIsHeldNotRefused) {
  const auto first = entry_at(bob, 1, std::nullopt, {kWall, 0});
  // Two keys are enough for the bytes to be held, although they lack the rest of an entry and
  // carry no signature. The held item gets seq 2, the value under key 3.
  qor_cbor::Map newer;
  newer.insert(0, 2);
  newer.insert(3, 2);
  Batch b = batch_of({first});
  b.push_back(encode(newer));
  ReceiveReport r = receive(bob, b);
  EXPECT_EQ(r.stored, places(bob.id(), {1}));
  EXPECT_EQ(r.held, (std::vector<HeldItem>{{bob.id(), 2, HoldReason::newer_app}}));
  EXPECT_FALSE(r.first_rejection);
}

// Bytes of a newer version held below the chain's end (any peer may send
// such bytes for any author, at any seq) do not keep the author's gaps from
// filling, and stay held themselves.
TEST_F(ReceiveChain, NewerVersionBytesDoNotBlockTheGapsBehindThem) {
  const auto chain = line(bob, nullptr, 9, kWall);
  receive(bob, batch_of(std::span(chain).first(4)));
  qor_cbor::Map newer;
  newer.insert(0, 2);
  newer.insert(3, 1);
  receive(bob, Batch{encode(newer)});
  receive(bob, batch_of(std::span(chain).subspan(6)));
  // Three entries wait for the gap at 5 and 6, and the newer bytes are held at seq 1, which the
  // chain has already passed.
  ASSERT_EQ(rec.held().size(), 4u);

  ReceiveReport filled = receive(bob, batch_of(std::span(chain).subspan(4, 2)));
  EXPECT_EQ(filled.stored, places(bob.id(), {5, 6, 7, 8, 9}));
  EXPECT_EQ(chain_seqs(bob).size(), 9u);
  ASSERT_EQ(rec.held().size(), 1u);
  EXPECT_EQ(rec.held().begin()->second.reason, HoldReason::newer_app);
  // A retry doesn't report an entry that was held before and simply stays held, so the report is
  // empty while the hold still has its one item.
  EXPECT_TRUE(rec.recheck_held(kNow).held.empty());
  EXPECT_EQ(rec.held().size(), 1u);
}

TEST_F(ReceiveChain, UnlinkedEntryIsNamedAndNotStored) {
  const auto chain = line(bob, nullptr, 3, kWall);
  // Seq 4 is the next free place, so there is no gap to wait for, but the entry links to entry 1
  // and not to entry 3. It is reported through unchained and does not count as a refusal.
  const auto stray = entry_at(bob, 4, chain[0].hash(), {kWall + 10, 0});
  ReceiveReport r = receive(bob, batch_of({chain[0], chain[1], chain[2], stray}));
  EXPECT_EQ(r.stored, places(bob.id(), {1, 2, 3}));
  EXPECT_EQ(r.unchained, (Place{bob.id(), 4}));
  EXPECT_FALSE(r.first_rejection);
}

TEST_F(ReceiveChain, PeerHoldingMoreOfTheOwnLogStopsOwnWritesUntilItIsBack) {
  const auto own = line(alice, nullptr, 12, kWall);
  receive(alice, batch_of(std::span(own).first(3)));
  rec.note_peer_has_own_seq(3, kNow);
  EXPECT_FALSE(rec.own_lost());
  // The chain ends at 3, so a peer at 3 is no news, while one at 9 shows a loss starting at 4. The
  // later note of 12 raises the upper end but keeps the first time, giving 4, 12 and kNow.
  rec.note_peer_has_own_seq(9, kNow);
  rec.note_peer_has_own_seq(12, kNow + 5);
  ASSERT_TRUE(rec.own_lost());
  EXPECT_EQ(*rec.own_lost(), (record::OwnLost{4, 12, kNow}));

  // This brings seqs 4 to 9. The mark must stay until the chain reaches 12, the highest seq a peer
  // was said to hold, and so it clears only with the last three.
  receive(alice, batch_of(std::span(own).subspan(3, 6)));
  EXPECT_TRUE(rec.own_lost());
  receive(alice, batch_of(std::span(own).subspan(9)));
  EXPECT_FALSE(rec.own_lost());
}

// A membership entry of another author that waits for a gap is kept as a
// single, and joins the chain once the chain reaches it.
TEST_F(ReceiveChain, MembershipEntryAheadOfAGapBecomesASingleThenJoinsTheChain) {
  // Only seq 3 is a membership entry. Sent alone, a note at that place would be held for the gap,
  // but this one is reported as stored at once.
  const auto chain = line(bob, nullptr, 3, kWall, "x",
                          [](std::uint64_t s) { return s == 3 ? kAddedType : kNoteType; });
  ReceiveReport early = receive(bob, batch_of({chain[2]}));
  EXPECT_EQ(early.stored, places(bob.id(), {3}));
  EXPECT_TRUE(early.held.empty());
  EXPECT_TRUE(rec.held().empty());
  ASSERT_TRUE(rec.single_map().contains(bob.id()));
  EXPECT_EQ(memory.snapshot().singles.size(), 1u);

  ReceiveReport rest = receive(bob, batch_of({chain[0], chain[1]}));
  // Seq 3 is reported as stored a second time, now because it joins the chain. Its single must
  // then go from both the record and the storage, or the same entry would be kept twice.
  EXPECT_EQ(rest.stored, places(bob.id(), {1, 2, 3}));
  EXPECT_EQ(chain_seqs(bob), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_TRUE(rec.single_map().empty());
  EXPECT_TRUE(memory.snapshot().singles.empty());
}

}  // namespace
}  // namespace receive_chain_test
}  // namespace qor_record::testing
