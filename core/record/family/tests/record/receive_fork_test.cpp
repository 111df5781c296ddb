// Forks of an author's chain: settled the same way whatever arrives first
// (genesis at seq 1, else the smaller hash), the loser kept as a lost
// branch, known again when it is resent and extended when it continues.

#include <gtest/gtest.h>

#include "receive_support.hpp"

namespace qor_record::testing {
namespace receive_fork_test {
namespace {

using record::ForkReport;
using record::ReceiveReport;

// Every receive in these tests happens at this one time, 10,000 seconds after kWall. The entries'
// clocks lie within a few dozen milliseconds of kWall, so none of them is ahead of it.
constexpr std::uint64_t kNow = kWall + 10'000'000;

// Holds one record per test, which the tests that try both arrival orders replace on each pass so
// that the second order starts without the first one's chain, forks and branches.
class ReceiveFork : public RecordFixture {
 protected:
  FamilyRecord rec = memory_record();
  std::optional<ids::DeviceId> peer = TestSigner(7).id();

  // Peer and time are fixed here, so a fork's found_ms is known beforehand and a whole ForkReport
  // can be compared for equality.
  ReceiveReport receive(const TestSigner& author, const Batch& batch) {
    return rec.receive(author.id(), batch, peer, kNow);
  }
  // Needs a chain for this author: at() throws when nothing of theirs has been chained yet.
  std::vector<ids::Hash32> chain_hashes(const TestSigner& s) const {
    return hashes(rec.chains().at(s.id()));
  }

  // A rival of `holder` (same place, same predecessor) whose hash is
  // smaller, or larger, than the holder's.
  static entry::Entry rival(const TestSigner& s, const entry::Entry& holder, bool smaller) {
    // Only the text changes from try to try, which gives a new hash each time until one falls on
    // the wanted side. The loop has no upper bound; the raised clock counter keeps the rival
    // different from the holder whatever its text.
    for (int i = 0;; ++i) {
      auto e =
          entry_at(s, holder.seq(), holder.prev(), {holder.hlc().wall_ms, holder.hlc().counter + 1},
                   holder.type(), "rival" + std::to_string(i));
      if ((e.hash() < holder.hash()) == smaller) return e;
    }
  }
};

TEST_F(ReceiveFork, AtSeqFiveTheSmallerHashWinsInEitherOrder) {
  const auto common = line(bob, nullptr, 4, kWall);
  const auto a5 = entry_at(bob, 5, common[3].hash(), {kWall + 10, 0}, kNoteType, "a");
  const auto b5 = entry_at(bob, 5, common[3].hash(), {kWall + 10, 0}, kNoteType, "b");
  // The two entries differ in their text alone, so nothing but the hash can decide between them.
  // Which one is smaller isn't known beforehand, so the roles are worked out here.
  const auto& win = a5.hash() < b5.hash() ? a5 : b5;
  const auto& lose = a5.hash() < b5.hash() ? b5 : a5;

  for (bool winner_first : {true, false}) {
    SCOPED_TRACE(winner_first ? "winner first" : "loser first");
    memory = store::MemoryStorage();
    rec = memory_record();
    const auto& first = winner_first ? win : lose;
    const auto& second = winner_first ? lose : win;
    Batch b = batch_of(common);
    b.push_back(batch_of({first})[0]);
    receive(bob, b);

    ReceiveReport r = receive(bob, batch_of({second}));
    // Kept and lost follow the hashes and not the arrival, so the same report is expected on both
    // passes.
    const ForkReport expected{bob.id(), win.hash(), lose.hash(), 5, kNow};
    EXPECT_EQ(r.forks, std::vector<ForkReport>{expected});
    EXPECT_EQ(rec.forks(), std::vector<ForkReport>{expected});
    EXPECT_EQ(chain_hashes(bob).back(), win.hash());
    // The winner takes the loser's place instead of following it: four common entries and one at
    // seq 5.
    EXPECT_EQ(rec.chains().at(bob.id()).size(), 5u);
    ASSERT_EQ(rec.lost_branches().size(), 1u);
    const auto& branch = rec.lost_branches()[0];
    EXPECT_EQ(branch.author, bob.id());
    EXPECT_EQ(branch.first_seq, 5u);
    EXPECT_EQ(branch.prev, common[3].hash());
    EXPECT_EQ(hashes(branch.entries), std::vector<ids::Hash32>{lose.hash()});

    // The storage holds the winning chain and the branch.
    auto stored = memory.snapshot();
    EXPECT_EQ(stored.logs.at(bob.id()), log_file(bob, rec.chains().at(bob.id())));
    EXPECT_EQ(stored.branches.size(), 1u);

    // The loser again is known, and nothing changes.
    ReceiveReport again = receive(bob, batch_of({lose}));
    EXPECT_EQ(again.already_had, 1u);
    EXPECT_TRUE(again.stored.empty());
    EXPECT_TRUE(again.forks.empty());
    EXPECT_EQ(rec.forks().size(), 1u);
    EXPECT_EQ(rec.lost_branches().size(), 1u);
  }
}

TEST_F(ReceiveFork, AtSeqOneTheGenesisWinsEvenWithTheLargerHash) {
  const auto genesis =
      entry_at(root, 1, std::nullopt, {kWall, 0}, fold::testing::code::kCreated, "g");
  // The rival is given the smaller hash on purpose: by the rule for later places it would win, so
  // only the genesis rule can make this test pass.
  const auto smaller = rival(root, genesis, true);
  identity.genesis = genesis.hash();
  for (bool genesis_first : {true, false}) {
    SCOPED_TRACE(genesis_first ? "genesis first" : "rival first");
    // Made after identity.genesis is set; the fixture's own record was built before the genesis
    // was known.
    rec = memory_record();
    receive(root, batch_of({genesis_first ? genesis : smaller}));
    ReceiveReport r = receive(root, batch_of({genesis_first ? smaller : genesis}));
    ASSERT_EQ(r.forks.size(), 1u);
    EXPECT_EQ(r.forks[0].kept_hash, genesis.hash());
    EXPECT_EQ(r.forks[0].lost_hash, smaller.hash());
    EXPECT_EQ(chain_hashes(root), std::vector<ids::Hash32>{genesis.hash()});
    ASSERT_EQ(rec.lost_branches().size(), 1u);
    // A branch that starts at seq 1 has no entry before it, so its prev is empty.
    EXPECT_FALSE(rec.lost_branches()[0].prev);
  }
}

TEST_F(ReceiveFork, ReceivedWinnerCutsTheChainAndKeepsTheTailAsABranch) {
  const auto chain = line(bob, nullptr, 6, kWall);
  receive(bob, batch_of(chain));
  // The smaller hash is needed here, since a losing rival would leave the chain of six uncut.
  const auto x3 = rival(bob, chain[2], true);
  const auto x4 = entry_at(bob, 4, x3.hash(), {x3.hlc().wall_ms + 1, 0}, kNoteType, "after x3");

  // x3 cuts the chain back to seq 2 and x4 then links to x3, which leaves four entries. The old
  // entries 3 to 6 become the branch.
  ReceiveReport r = receive(bob, batch_of({x3, x4}));
  EXPECT_EQ(r.stored, places(bob.id(), {3, 4}));
  EXPECT_EQ(chain_hashes(bob),
            (std::vector<ids::Hash32>{chain[0].hash(), chain[1].hash(), x3.hash(), x4.hash()}));
  ASSERT_EQ(rec.lost_branches().size(), 1u);
  EXPECT_EQ(rec.lost_branches()[0].first_seq, 3u);
  EXPECT_EQ(rec.lost_branches()[0].prev, chain[1].hash());
  EXPECT_EQ(hashes(rec.lost_branches()[0].entries), hashes(std::span(chain).subspan(2)));
  EXPECT_EQ(memory.snapshot().logs.at(bob.id()), log_file(bob, rec.chains().at(bob.id())));

  // The lost line sent again is all known; its continuation joins it.
  const auto old7 = entry_at(bob, 7, chain[5].hash(), {kWall + 20, 0});
  Batch b = batch_of(std::span(chain).subspan(2));
  b.push_back(batch_of({old7})[0]);
  // Entries 3 to 6 are found in the branch and give the 4 already had. old7 names entry 6 as its
  // predecessor, so the branch grows from 4 to 5 while the chain stays at 4; stored stays empty
  // because nothing joined the chain.
  ReceiveReport again = receive(bob, b);
  EXPECT_EQ(again.already_had, 4u);
  EXPECT_TRUE(again.stored.empty());
  EXPECT_EQ(rec.lost_branches()[0].entries.size(), 5u);
  EXPECT_EQ(rec.chains().at(bob.id()).size(), 4u);
}

TEST_F(ReceiveFork, ABranchContinuedOnItsOwnIsExtended) {
  const auto common = line(bob, nullptr, 4, kWall);
  const auto a5 = entry_at(bob, 5, common[3].hash(), {kWall + 10, 0}, kNoteType, "a");
  const auto b5 = entry_at(bob, 5, common[3].hash(), {kWall + 10, 0}, kNoteType, "b");
  const auto& win = a5.hash() < b5.hash() ? a5 : b5;
  const auto& lose = a5.hash() < b5.hash() ? b5 : a5;
  Batch b = batch_of(common);
  b.push_back(batch_of({win})[0]);
  receive(bob, b);
  receive(bob, batch_of({lose}));

  // Seq 6 of the lost line: unlinked at the chain's next place, but it
  // continues the kept branch.
  const auto lose6 = entry_at(bob, 6, lose.hash(), {kWall + 11, 0}, kNoteType, "lost line");
  ReceiveReport r = receive(bob, batch_of({lose6}));
  EXPECT_FALSE(r.unchained);
  EXPECT_TRUE(r.stored.empty());
  EXPECT_EQ(hashes(rec.lost_branches()[0].entries),
            (std::vector<ids::Hash32>{lose.hash(), lose6.hash()}));
  // The kept branch was extended in place; a second one would make this 2.
  EXPECT_EQ(memory.snapshot().branches.size(), 1u);
}

TEST_F(ReceiveFork, OnlyOneForkPerBatchAndNeverAgainstTheSameBatch) {
  const auto common = line(bob, nullptr, 4, kWall);
  const auto a5 = entry_at(bob, 5, common[3].hash(), {kWall + 10, 0}, kNoteType, "a");
  const auto b5 = entry_at(bob, 5, common[3].hash(), {kWall + 10, 0}, kNoteType, "b");
  Batch b = batch_of(common);
  b.push_back(batch_of({a5})[0]);
  b.push_back(batch_of({b5})[0]);
  // b5 meets a5, which arrived in this very batch, so no fork is opened whichever hash is smaller.
  // a5 keeps seq 5 and b5's place is reported as unchained.
  ReceiveReport same = receive(bob, b);
  EXPECT_EQ(same.stored, places(bob.id(), {1, 2, 3, 4, 5}));
  EXPECT_EQ(same.unchained, (Place{bob.id(), 5}));
  EXPECT_TRUE(same.forks.empty());

  const auto x2 = rival(bob, common[1], true);
  const auto x3 = rival(bob, common[2], true);
  // Both rivals have the smaller hash and would win alone. x3 goes first because its predecessor,
  // common[1], is still in the chain; its fork uses up the batch's one, so x2 is left unchained at
  // seq 2.
  ReceiveReport two = receive(bob, batch_of({x3, x2}));
  EXPECT_EQ(two.forks.size(), 1u);
  EXPECT_EQ(two.unchained, (Place{bob.id(), 2}));
}

}  // namespace
}  // namespace receive_fork_test
}  // namespace qor_record::testing
