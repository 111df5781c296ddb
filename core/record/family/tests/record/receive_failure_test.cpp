// A storage failure while storing a batch leaves the record's chains, lost
// branches, forks and state as they were; entries held while checking the
// batch stay held, and the same batch goes through once the storage works.

#include <gtest/gtest.h>

#include "receive_support.hpp"
#include "record_access.hpp"

namespace qor_record::testing {
namespace receive_failure_test {
namespace {

using record::HoldReason;
using record::ReceiveReport;

constexpr std::uint64_t kNow = kWall + 10'000'000;

class ReceiveFailure : public RecordFixture {
 protected:
  std::optional<ids::DeviceId> peer = TestSigner(7).id();
  FailingStorage* storage = nullptr;

  FamilyRecord failing_record() {
    auto s = std::make_unique<FailingStorage>(std::make_unique<store::MemoryStorage>(memory));
    storage = s.get();
    return FamilyRecord::open(identity, std::move(s), {}, 0, record_registry());
  }

  struct Seen {
    FamilyRecord::Chains chains;
    std::vector<record::LostBranch> branches;
    std::vector<record::ForkReport> forks;
    state::State state;
    hlc::Hlc latest;
  };
  static Seen seen(const FamilyRecord& r) {
    return {r.chains(), r.lost_branches(), r.forks(), r.state(), r.latest_hlc()};
  }
  void expect_unchanged(const Seen& before, const FamilyRecord& r) {
    ASSERT_EQ(before.chains.size(), r.chains().size());
    for (const auto& [author, chain] : before.chains)
      EXPECT_EQ(hashes(chain), hashes(r.chains().at(author)));
    EXPECT_EQ(before.branches.size(), r.lost_branches().size());
    EXPECT_EQ(before.forks, r.forks());
    EXPECT_EQ(before.state, r.state());
    EXPECT_EQ(before.latest, r.latest_hlc());
  }
};

TEST_F(ReceiveFailure, AFailedWriteChangesNothingButKeepsTheHolds) {
  const auto chain = line(bob, nullptr, 6, kWall);
  // A winning rival at seq 3, its successor, and seq 6 of its line ahead
  // of a gap.
  entry::Entry x3 = chain[2];
  for (int i = 0; !(x3.hash() < chain[2].hash()); ++i) {
    x3 = entry_at(bob, 3, chain[1].hash(), {kWall + 2, 1}, kNoteType, "x" + std::to_string(i));
  }
  const auto x4 = entry_at(bob, 4, x3.hash(), {kWall + 30, 0}, kNoteType, "x4");
  const auto x5 = entry_at(bob, 5, x4.hash(), {kWall + 31, 0}, kNoteType, "x5");
  const auto x6 = entry_at(bob, 6, x5.hash(), {kWall + 32, 0}, kNoteType, "x6");

  // Each call of the storing can fail: the displaced branch, or the log
  // rewrite after it.
  for (int skip : {0, 1}) {
    SCOPED_TRACE(skip == 0 ? "branch write fails" : "log rewrite fails");
    memory = store::MemoryStorage();
    FamilyRecord rec = failing_record();
    rec.receive(bob.id(), batch_of(chain), peer, kNow);
    const Seen before = seen(rec);
    const auto stored_before = memory.snapshot().logs;

    storage->fail_after = skip;
    storage->fail_next = 1;
    ReceiveReport r = rec.receive(bob.id(), batch_of({x3, x4, x6}), peer, kNow);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.forks.empty());
    EXPECT_TRUE(r.stored.empty());
    EXPECT_EQ(r.held, (std::vector<record::HeldItem>{{bob.id(), 6, HoldReason::gap}}));
    EXPECT_TRUE(rec.held().contains({bob.id(), 6}));
    expect_unchanged(before, rec);
    EXPECT_EQ(memory.snapshot().logs, stored_before);

    // Working again, the same batch settles the fork; x5 then brings x6.
    ReceiveReport ok = rec.receive(bob.id(), batch_of({x3, x4}), peer, kNow);
    EXPECT_FALSE(ok.error);
    EXPECT_EQ(ok.forks.size(), 1u);
    rec.receive(bob.id(), batch_of({x5}), peer, kNow);
    EXPECT_EQ(hashes(rec.chains().at(bob.id())),
              (std::vector<ids::Hash32>{chain[0].hash(), chain[1].hash(), x3.hash(), x4.hash(),
                                        x5.hash(), x6.hash()}));
    EXPECT_TRUE(rec.held().empty());
  }
}

// A single that wins its place against the chain, but whose storing fails,
// stays a single instead of being set aside for good, and wins its place
// at the next chaining.
TEST_F(ReceiveFailure, ASingleWhoseWinFailsToStoreIsNotSetAside) {
  const auto chain = line(bob, nullptr, 3, kWall);
  entry::Entry s3 = chain[2];
  for (int i = 0; !(s3.hash() < chain[2].hash()); ++i) {
    s3 = entry_at(bob, 3, chain[1].hash(), {kWall + 2, 1}, kAddedType, "s" + std::to_string(i));
  }
  FamilyRecord rec = failing_record();
  rec.receive(bob.id(), batch_of({chain[0]}), peer, kNow);
  rec.receive(bob.id(), batch_of({s3}), peer, kNow);
  ASSERT_TRUE(rec.single_map().contains(bob.id()));

  storage->fail_after = 1;  // the chain's own append goes through, the fork's branch does not
  storage->fail_next = 1;
  ReceiveReport r = rec.receive(bob.id(), batch_of({chain[1], chain[2]}), peer, kNow);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(hashes(rec.chains().at(bob.id())), hashes(chain));
  EXPECT_TRUE(rec.single_map().contains(bob.id()));
  EXPECT_FALSE(rec.set_aside_hashes().contains(bob.id()) &&
               rec.set_aside_hashes().at(bob.id()).contains(s3.hash()));
  EXPECT_TRUE(memory.snapshot().set_aside_singles.empty());

  ReceiveReport again;
  ::qor_record::record::FamilyRecordTestAccess::chain_singles(rec, bob.id(), peer, kNow, again);
  EXPECT_FALSE(again.error);
  EXPECT_EQ(hashes(rec.chains().at(bob.id())),
            (std::vector<ids::Hash32>{chain[0].hash(), chain[1].hash(), s3.hash()}));
  EXPECT_TRUE(rec.single_map().empty());
  ASSERT_EQ(rec.lost_branches().size(), 1u);
  EXPECT_EQ(rec.lost_branches()[0].entries.front().hash(), chain[2].hash());
}

TEST_F(ReceiveFailure, AFailedSingleIsNotKept) {
  const auto early = line(bob, nullptr, 2, kWall);
  const auto s3 = entry_at(bob, 3, early[1].hash(), {kWall + 10, 0}, kAddedType, "s");
  FamilyRecord rec = failing_record();
  const auto before = rec.state();
  storage->fail_next = 1;
  ReceiveReport r = ::qor_record::record::FamilyRecordTestAccess::receive_singles(
      rec, bob.id(), std::vector<record::SharedBytes>{s3.shared_bytes()}, peer, kNow);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.stored.empty());
  EXPECT_TRUE(rec.single_map().empty());
  EXPECT_EQ(rec.state(), before);
}

}  // namespace
}  // namespace receive_failure_test
}  // namespace qor_record::testing
