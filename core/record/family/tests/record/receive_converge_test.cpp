// Every device that receives the same entries ends with the same chains,
// lost branches and state, whatever order and batching they came in:
// entries ahead of gaps wait, membership entries wait as singles, and the
// fork is settled the same way everywhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <tuple>

#include "receive_support.hpp"

namespace qor_record::testing {
namespace receive_converge_test {
namespace {

constexpr std::uint64_t kNow = kWall + 10'000'000;

struct Line {
  const TestSigner* author;
  std::vector<entry::Entry> entries;  // from seq 1
};

class ReceiveConverge : public RecordFixture {
 protected:
  TestSigner carol{3};
  std::optional<ids::DeviceId> peer = TestSigner(7).id();
  std::vector<Line> lines;
  std::vector<std::pair<const TestSigner*, entry::Entry>> pool;  // every entry once

  void SetUp() override {
    auto bob_types = [](std::uint64_t s) {
      return s == 2 || s == 6 || s == 7 ? kAddedType : kNoteType;
    };
    const auto common = line(bob, nullptr, 4, kWall, "common", bob_types);
    // Two lines from seq 5; the longer one holds the smaller hash at 5 and
    // wins the fork.
    const auto lost = line(bob, &common.back(), 3, kWall + 100, "lost", bob_types);
    std::vector<entry::Entry> won;
    for (int i = 0; won.empty() || !(won.front().hash() < lost.front().hash()); ++i) {
      won = line(bob, &common.back(), 5, kWall + 100, "won" + std::to_string(i), bob_types);
    }
    Line a{&bob, common}, b{&bob, common};
    a.entries.insert(a.entries.end(), won.begin(), won.end());
    b.entries.insert(b.entries.end(), lost.begin(), lost.end());
    Line c{&carol, line(carol, nullptr, 8, kWall + 50, "carol",
                        [](std::uint64_t s) { return s == 3 || s == 6 ? kAddedType : kNoteType; })};
    lines = {a, b, c};
    for (const auto& e : common) pool.emplace_back(&bob, e);
    for (const auto& e : won) pool.emplace_back(&bob, e);
    for (const auto& e : lost) pool.emplace_back(&bob, e);
    for (const auto& e : c.entries) pool.emplace_back(&carol, e);
  }

  // What a peer exchange ends with: every line sent whole, twice, and the
  // held entries tried again.
  void sync(FamilyRecord& rec) {
    for (int round = 0; round < 2; ++round) {
      for (const Line& l : lines) rec.receive(l.author->id(), batch_of(l.entries), peer, kNow);
    }
    rec.recheck_held(kNow);
  }

  using BranchKey = std::tuple<ids::DeviceId, std::uint64_t, std::optional<ids::Hash32>,
                               std::vector<ids::Hash32>>;
  static std::vector<BranchKey> branches(const FamilyRecord& rec) {
    std::vector<BranchKey> out;
    for (const auto& b : rec.lost_branches())
      out.emplace_back(b.author, b.first_seq, b.prev, hashes(b.entries));
    std::ranges::sort(out);
    return out;
  }
  static std::vector<std::pair<ids::DeviceId, std::vector<ids::Hash32>>> chains(
      const FamilyRecord& rec) {
    std::vector<std::pair<ids::DeviceId, std::vector<ids::Hash32>>> out;
    for (const auto& [author, chain] : rec.chains()) out.emplace_back(author, hashes(chain));
    return out;
  }
};

TEST_F(ReceiveConverge, AnyOrderAndBatchingEndsTheSame) {
  FamilyRecord reference = memory_record();
  for (const Line& l : lines) reference.receive(l.author->id(), batch_of(l.entries), peer, kNow);
  sync(reference);

  // The reference itself: the longer line won, the other is one branch.
  EXPECT_EQ(hashes(reference.chains().at(bob.id())), hashes(lines[0].entries));
  ASSERT_EQ(reference.lost_branches().size(), 1u);
  EXPECT_EQ(reference.lost_branches()[0].first_seq, 5u);
  EXPECT_EQ(reference.lost_branches()[0].entries.size(), 3u);
  EXPECT_EQ(hashes(reference.chains().at(carol.id())), hashes(lines[2].entries));
  EXPECT_TRUE(reference.single_map().empty());
  EXPECT_TRUE(reference.held().empty());

  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    memory = store::MemoryStorage();
    FamilyRecord rec = memory_record();

    auto shuffled = pool;
    std::ranges::shuffle(shuffled, rng);
    // Random batches of one author's entries, in random order.
    for (std::size_t i = 0; i < shuffled.size();) {
      const TestSigner* author = shuffled[i].first;
      const std::size_t want = 1 + rng() % 4;
      std::vector<entry::Entry> batch;
      while (i < shuffled.size() && shuffled[i].first == author && batch.size() < want) {
        batch.push_back(shuffled[i++].second);
      }
      if (rng() % 3 == 0)
        std::ranges::sort(batch, {}, [](const entry::Entry& e) { return e.seq(); });
      rec.receive(author->id(), batch_of(batch), peer, kNow);
    }
    sync(rec);

    EXPECT_EQ(chains(rec), chains(reference));
    EXPECT_EQ(branches(rec), branches(reference));
    EXPECT_EQ(rec.state(), reference.state());
    EXPECT_EQ(rec.fold().not_applied(), reference.fold().not_applied());
    EXPECT_TRUE(rec.single_map().empty());
    EXPECT_TRUE(rec.held().empty());
    EXPECT_EQ(rec.latest_hlc(), reference.latest_hlc());
  }
}

}  // namespace
}  // namespace receive_converge_test
}  // namespace qor_record::testing
