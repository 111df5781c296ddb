// Two records given the same entries in different orders must agree about
// the family: a membership entry that ends up on the losing side of a fork,
// or that its author's chain refuses, counts on neither, however it came.

#include <gtest/gtest.h>

#include <algorithm>

#include "receive_support.hpp"

namespace qor_record::testing {
namespace {

using record::ReceiveReport;

constexpr std::uint64_t kNow = kWall + 10'000'000;

class ReceiveAgree : public RecordFixture {
 protected:
  std::optional<ids::DeviceId> peer = TestSigner(7).id();
  TestSigner zed{0x2e};

  // Bob adds zed as a member: a membership entry of bob's.
  entry::Entry adds_zed(std::uint64_t seq, const ids::Hash32& prev, hlc::Hlc clock) const {
    entry::UnsignedEntry u;
    u.body = fold::testing::added_body(zed.id(), 3);
    u.family = family;
    u.author = bob.id();
    u.seq = seq;
    u.prev = prev;
    u.hlc = clock;
    u.type = kAddedType;
    auto e = u.sign(bob);
    if (!e) throw std::runtime_error(e.error().message());
    return *e;
  }

  // Feeds each batch in turn, restarting from the record folder when asked.
  FamilyRecord fed(const std::vector<std::vector<entry::Entry>>& batches,
                   bool restart_at_end = false) {
    std::filesystem::remove_all(folder);
    {
      FamilyRecord rec = dir_record();
      for (const auto& b : batches) rec.receive(bob.id(), batch_of(b), peer, kNow);
      if (!restart_at_end) return rec;
    }
    return dir_record();
  }

  static std::vector<ids::Hash32> chain_of(const FamilyRecord& r, const ids::DeviceId& a) {
    std::vector<ids::Hash32> out;
    for (const auto& e : r.log(a)) out.push_back(e.hash());
    return out;
  }
  // Every entry of the author kept off the chain: lost branches and what
  // was set aside. Which of the two holds an entry depends on whether its
  // predecessor had arrived when it did; that it is off the chain does not.
  static std::set<ids::Hash32> off_chain(const FamilyRecord& r, const ids::DeviceId& a) {
    std::set<ids::Hash32> out;
    for (const auto& b : r.lost_branches()) {
      if (b.author != a) continue;
      for (const auto& e : b.entries) out.insert(e.hash());
    }
    if (auto it = r.set_aside_hashes().find(a); it != r.set_aside_hashes().end()) {
      out.insert(it->second.begin(), it->second.end());
    }
    return out;
  }

  void expect_agree(const FamilyRecord& a, const FamilyRecord& b) {
    EXPECT_EQ(chain_of(a, bob.id()), chain_of(b, bob.id()));
    EXPECT_EQ(off_chain(a, bob.id()), off_chain(b, bob.id()));
    EXPECT_EQ(a.singles(bob.id()).size(), b.singles(bob.id()).size());
    EXPECT_EQ(a.state(), b.state());
    EXPECT_EQ(a.fold().not_applied(), b.fold().not_applied());
  }
};

// Bob forks at seq 5; the losing line carries his adding zed at seq 6.
TEST_F(ReceiveAgree, ASingleOnTheLosingSideOfAForkCountsOnNoRecord) {
  const auto head = line(bob, nullptr, 4, kWall);
  const auto x5 = entry_at(bob, 5, head[3].hash(), {kWall + 10, 0}, kNoteType, "x");
  const auto y5 = entry_at(bob, 5, head[3].hash(), {kWall + 10, 0}, kNoteType, "y");
  const auto& w5 = x5.hash() < y5.hash() ? x5 : y5;
  const auto& l5 = x5.hash() < y5.hash() ? y5 : x5;
  const auto l6 = adds_zed(6, l5.hash(), {kWall + 20, 0});
  const std::vector<entry::Entry> first3(head.begin(), head.begin() + 3);
  const std::vector<entry::Entry> all4(head.begin(), head.end());

  // The loser's line first: the winner displaces it.
  FamilyRecord loser_first = fed({all4, {l5, l6}, {w5}});
  EXPECT_TRUE(loser_first.singles(bob.id()).empty());

  struct Order {
    const char* name;
    std::vector<std::vector<entry::Entry>> batches;
  };
  const std::vector<Order> orders = {
      // L6 waits for a gap and is kept as a single; W5 then settles the place.
      {"winner settles after the single arrived", {all4, {l6}, {w5}, {l5}}},
      // W5 is in the chain before the single arrives.
      {"single arrives after the winner", {first3, {l6}, {head[3], w5}, {l5}}},
      {"single arrives last", {all4, {w5}, {l5}, {l6}}},
      {"no loser ever arrives", {all4, {w5}, {l6}}},
  };
  for (const Order& o : orders) {
    for (bool restart : {false, true}) {
      SCOPED_TRACE(std::string(o.name) + (restart ? ", then a restart" : ""));
      FamilyRecord rec = fed(o.batches, restart);
      EXPECT_TRUE(rec.singles(bob.id()).empty());
      if (std::string_view(o.name) == "no loser ever arrives") {
        EXPECT_EQ(chain_of(rec, bob.id()), chain_of(loser_first, bob.id()));
        EXPECT_EQ(rec.state(), loser_first.state());
      } else {
        expect_agree(rec, loser_first);
      }
    }
  }
}

// Bob signs his seq 7 (adding zed) with a clock before his seq 6.
TEST_F(ReceiveAgree, ASingleTheChainRefusesCountsOnNoRecord) {
  const auto head = line(bob, nullptr, 5, kWall);
  const auto b6 = entry_at(bob, 6, head[4].hash(), {kWall + 100, 0});
  const auto b7 = adds_zed(7, b6.hash(), {kWall + 50, 0});
  const std::vector<entry::Entry> all5(head.begin(), head.end());

  FamilyRecord in_order = fed({all5, {b6}, {b7}});
  ASSERT_EQ(chain_of(in_order, bob.id()).size(), 6u);
  EXPECT_TRUE(in_order.singles(bob.id()).empty());

  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "seven first, then a restart" : "seven first");
    FamilyRecord seven_first = fed({all5, {b7}, {b6}}, restart);
    EXPECT_EQ(chain_of(seven_first, bob.id()), chain_of(in_order, bob.id()));
    EXPECT_TRUE(seven_first.singles(bob.id()).empty());
    EXPECT_EQ(seven_first.state(), in_order.state());
    EXPECT_EQ(seven_first.fold().not_applied(), in_order.fold().not_applied());
    // Sent again, it is known and stays out.
    ReceiveReport again = seven_first.receive(bob.id(), batch_of({b7}), peer, kNow);
    EXPECT_TRUE(again.stored.empty());
    EXPECT_TRUE(seven_first.singles(bob.id()).empty());
  }
}

}  // namespace
}  // namespace qor_record::testing
