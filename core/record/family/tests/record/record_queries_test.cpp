/*
 * Opens records over small hand-built logs and checks what their read queries answer. Most tests
 * fill a store::LoadedLogs with chains and singles, move it into an in-memory record and compare
 * the answers by entry hash; the tests on held entries push them in through the test access
 * instead. Where two authors are expected, the wanted list is first put in device id order,
 * because the answers are grouped by author and the ids decide who comes first.
 */
#include <gtest/gtest.h>

#include "record_access.hpp"
#include "record_fixture.hpp"

namespace qor_record::record {
namespace {

using testing::kWall;
using testing::make_entry;

class RecordQueriesTest : public testing::RecordFixture {
 protected:
  // An entry of `signer` at `seq` (linked to nothing in particular).
  entry::Entry at_seq(const testing::TestSigner& signer, std::uint64_t seq,
                      std::uint32_t variant = 0) {
    entry::UnsignedEntry u;
    u.family = family;
    u.author = signer.id();
    u.seq = seq;
    // The first entry of a log has no predecessor, so at seq 1 a variant would differ only in its
    // clock.
    if (seq > 1) {
      // Variants follow different predecessors: no rivals, both kept.
      ids::Hash32 prev;
      prev.bytes.fill(static_cast<std::uint8_t>(variant));
      u.prev = prev;
    }
    // The clock grows with the seq, so singles of one author at different places are also in clock
    // order; the variant only separates entries at the same seq.
    u.hlc = {kWall + seq, variant};
    u.type = 60;
    u.body = fold::testing::note_body("s", seq);
    return *u.sign(signer);
  }
};

TEST_F(RecordQueriesTest, AnEmptyRecordAnswersEmpty) {
  auto r = memory_record();
  EXPECT_EQ(r.all_entries().begin(), r.all_entries().end());
  EXPECT_TRUE(r.summary().empty());
  EXPECT_TRUE(r.log(alice.id()).empty());
  EXPECT_TRUE(r.singles(alice.id()).empty());
  // An entry the record has never seen still counts as applied: the answer is false only for
  // entries known to have failed, so it is no proof that the record holds the entry.
  EXPECT_TRUE(r.is_applied(make_chain(bob, 1)[0]));
  const auto d = r.diagnostics();
  EXPECT_FALSE(d.own_lost);
  EXPECT_TRUE(d.held.empty() && d.not_applied.empty() && d.unknown_types.empty() &&
              d.rejected.empty());
  EXPECT_FALSE(d.checkpoint_mismatch);
}

TEST_F(RecordQueriesTest, AllEntriesWalksChainsThenSingles) {
  const auto a = make_chain(alice, 2);
  const auto b = make_chain(bob, 3);
  const auto s1 = at_seq(bob, 7);
  const auto s2 = at_seq(alice, 5);
  store::LoadedLogs loaded;
  // The chains and singles are copied in, so the local ones can still be compared after loaded is
  // moved away.
  loaded.chains[alice.id()] = a;
  loaded.chains[bob.id()] = b;
  loaded.singles = {s1, s2};
  auto r = memory_record(std::move(loaded));

  std::vector<ids::Hash32> want;
  const bool alice_first = alice.id() < bob.id();
  for (const auto* c : alice_first ? std::vector{&a, &b} : std::vector{&b, &a}) {
    for (const auto& e : *c) want.push_back(e.hash());
  }
  // The singles were declared in the opposite order to the chains: s1 is bob's and s2 is alice's,
  // so alice coming first means s2 before s1. They were also loaded as s1, s2, which shows that
  // loading order does not count.
  for (const auto* s : alice_first ? std::vector{&s2, &s1} : std::vector{&s1, &s2})
    want.push_back(s->hash());
  std::vector<ids::Hash32> got;
  for (const auto& e : r.all_entries()) got.push_back(e.hash());
  EXPECT_EQ(got, want);
}

TEST_F(RecordQueriesTest, SummaryPrefersTheChainAndElseTheGreatestSingle) {
  const auto b = make_chain(bob, 3);
  const auto a1 = at_seq(alice, 5, 1);
  const auto a2 = at_seq(alice, 5, 2);
  store::LoadedLogs loaded;
  loaded.chains[bob.id()] = b;
  loaded.singles = {at_seq(bob, 7), a1, a2};
  auto r = memory_record(std::move(loaded));
  const auto& high = std::max(a1.hash(), a2.hash());
  // Bob's summary stops at 3, the end of his chain, although a single of his lies at 7. Alice has
  // no chain, and her two singles tie at seq 5, so the greater hash stands for her log.
  std::vector<LogSummary> want = {{bob.id(), 3, b[2].hash()}, {alice.id(), 5, high}};
  std::ranges::sort(want, {}, &LogSummary::log);
  EXPECT_EQ(r.summary(), want);
}

TEST_F(RecordQueriesTest, EntriesBetween) {
  const auto b = make_chain(bob, 4);
  const auto s3 = at_seq(bob, 3);
  const auto s9 = at_seq(bob, 9);
  store::LoadedLogs loaded;
  loaded.chains[bob.id()] = b;
  loaded.singles = {s3, s9};
  // A phone's record does not chain its singles at opening, so a single
  // may share its seq with a chain entry there.
  identity.phone_mode = true;
  auto r = memory_record(std::move(loaded));
  struct Case {
    std::uint64_t from;
    std::optional<std::uint64_t> to;
    std::vector<ids::Hash32> want;
  };
  // Both ends of the range are included and a missing end means no upper limit. Singles come after
  // the whole part taken from the chain, not merged by seq: in the first case s3 (seq 3) follows
  // the chain's entry 4. From 4 to 8 leaves out the single at 9, and a range that ends before it
  // starts gives nothing.
  const std::vector<Case> cases = {
      {1, std::nullopt, {b[0].hash(), b[1].hash(), b[2].hash(), b[3].hash(), s3.hash(), s9.hash()}},
      {3, 3, {b[2].hash(), s3.hash()}},  // chain and single both, not merged
      {4, 8, {b[3].hash()}},
      {5, std::nullopt, {s9.hash()}},
      {10, std::nullopt, {}},
      {3, 2, {}},
  };
  for (const auto& c : cases) {
    std::vector<ids::Hash32> got;
    for (const auto* e : r.entries_between(bob.id(), c.from, c.to)) got.push_back(e->hash());
    EXPECT_EQ(got, c.want) << c.from << ".." << (c.to ? std::to_string(*c.to) : "");
  }
  EXPECT_TRUE(r.entries_between(alice.id(), 1, std::nullopt).empty());
}

TEST_F(RecordQueriesTest, HeldEntriesAreSummarisedPerAuthor) {
  auto r = memory_record();
  const auto bytes = [](std::uint8_t b) {
    return std::make_shared<const std::vector<std::uint8_t>>(3, b);
  };
  ::qor_record::record::FamilyRecordTestAccess::hold(r, alice.id(), 5, bytes(1),
                                                     HoldReason::clock_ahead, 300, std::nullopt);
  ::qor_record::record::FamilyRecordTestAccess::hold(r, alice.id(), 4, bytes(2), HoldReason::gap,
                                                     400, bob.id());
  ::qor_record::record::FamilyRecordTestAccess::hold(r, bob.id(), 2, bytes(3),
                                                     HoldReason::newer_app, 500, std::nullopt);
  // The fields of one summary can come from different entries. Alice waits at 5 since 300 and at 4
  // since 400: the place and the reason come from the lowest seq (4, gap), the count is 2, and the
  // time is the earliest of all, 300.
  auto want = std::vector<HeldSummary>{{alice.id(), 4, 2, HoldReason::gap, 300},
                                       {bob.id(), 2, 1, HoldReason::newer_app, 500}};
  std::ranges::sort(want, {}, &HeldSummary::author);
  EXPECT_EQ(r.diagnostics().held, want);
  EXPECT_EQ(to_string(HoldReason::clock_ahead), "clock_ahead");
}

TEST_F(RecordQueriesTest, HoldingKeepsTheFirstTimeAndALimitPerAuthor) {
  auto r = memory_record();
  const auto bytes = [](std::uint8_t b) {
    return std::make_shared<const std::vector<std::uint8_t>>(3, b);
  };
  ::qor_record::record::FamilyRecordTestAccess::hold(r, bob.id(), 1, bytes(1), HoldReason::gap, 100,
                                                     std::nullopt);
  ::qor_record::record::FamilyRecordTestAccess::hold(r, bob.id(), 1, bytes(1), HoldReason::gap, 200,
                                                     std::nullopt);
  // Holding the same bytes again at the same place keeps the first time, so a repeated delivery
  // does not make the wait look shorter.
  EXPECT_EQ(r.held().at({bob.id(), 1}).since_ms, 100u);
  ::qor_record::record::FamilyRecordTestAccess::hold(r, bob.id(), 1, bytes(2), HoldReason::gap, 300,
                                                     std::nullopt);  // other bytes: a new wait
  EXPECT_EQ(r.held().at({bob.id(), 1}).since_ms, 300u);

  // Seq 1 is held already, so these 10'000 calls would bring bob to 10'001 held places, one over
  // the limit.
  for (std::uint64_t seq = 2; seq <= 10'001; ++seq)
    ::qor_record::record::FamilyRecordTestAccess::hold(r, bob.id(), seq, bytes(0), HoldReason::gap,
                                                       1, std::nullopt);
  EXPECT_EQ(r.held().size(), 10'000u);
  // At the limit the newcomer is turned away and the older held entries stay.
  EXPECT_FALSE(r.held().contains({bob.id(), 10'001}));
  ::qor_record::record::FamilyRecordTestAccess::hold(r, bob.id(), 7, bytes(9),
                                                     HoldReason::clock_ahead, 2,
                                                     std::nullopt);  // a held place is replaced
  EXPECT_EQ(r.held().at({bob.id(), 7}).reason, HoldReason::clock_ahead);
  ::qor_record::record::FamilyRecordTestAccess::hold(r, alice.id(), 1, bytes(0), HoldReason::gap, 1,
                                                     std::nullopt);  // the limit is per author
  EXPECT_EQ(r.held().size(), 10'001u);
}

TEST_F(RecordQueriesTest, NotAppliedEntriesAreSplitByReason) {
  auto f = founding(1);
  // The new entry links to the current last one, so these two pushes must keep their order: they
  // become f[2] and f[3], which the checks below index.
  f.push_back(make_entry(root, &f.back(), {kWall + 5, 0}, {}, testing::kNoRuleCode));
  f.push_back(make_entry(root, &f.back(), {kWall + 6, 0}, {}, fold::testing::code::kBad));
  store::LoadedLogs loaded;
  loaded.chains[root.id()] = f;
  auto r = memory_record(std::move(loaded));
  const auto d = r.diagnostics();
  // An entry whose type has no rule is listed apart from one whose rule did not accept it. Neither
  // counts as applied, yet both keep their place in the chain, and f[3] is judged by its own rule
  // although f[2] before it was not applied.
  ASSERT_EQ(d.unknown_types.size(), 1u);
  EXPECT_EQ(d.unknown_types[0].hash, f[2].hash());
  ASSERT_EQ(d.not_applied.size(), 1u);
  EXPECT_EQ(d.not_applied[0].hash, f[3].hash());
  EXPECT_FALSE(r.is_applied(f[2]));
  EXPECT_FALSE(r.is_applied(f[3]));
  EXPECT_TRUE(r.is_applied(f[1]));
}

}  // namespace
}  // namespace qor_record::record
