// Membership singles: rivals settled to the smaller hash (and the winner
// still stored after a restart), clock order among the singles, lines of
// what was set aside, and tags as a record of this program keeps them.

#include <gtest/gtest.h>

#include <filesystem>

#include "receive_support.hpp"
#include "record_access.hpp"

namespace qor_record::testing {
namespace receive_singles_test {
namespace {

using record::ForkReport;
using record::ReceiveReport;

// The time handed to receive. The clocks the tests write themselves reach kWall + 20 at most, so
// none of those entries lies ahead of it.
constexpr std::uint64_t kNow = kWall + 10'000'000;

// Sets up bob's entries that wait behind a gap. The early line only lends the hash that a seq 3
// entry names as its predecessor. A test that sent it would close the gap, and the entries would
// no longer wait as singles.
class ReceiveSingles : public RecordFixture {
 protected:
  std::optional<ids::DeviceId> peer = TestSigner(7).id();
  // Bob's first two entries never arrive, so his membership entries from
  // seq 3 on wait for a gap and are kept as singles.
  std::vector<entry::Entry> early = line(bob, nullptr, 2, kWall);

  // Builds a membership entry of bob's at a chosen place. Two calls that differ only in tag give
  // two entries with the same seq, predecessor and clock but different hashes, which is what makes
  // them rivals.
  entry::Entry member(std::uint64_t seq, const ids::Hash32& prev, std::uint64_t wall,
                      const std::string& tag) {
    return entry_at(bob, seq, prev, {wall, 0}, kAddedType, tag);
  }
  std::string hash8(const entry::Entry& e) const { return e.hash().text().substr(0, 8); }
  // Lists bob's singles in the order of the map. An author with no place in the map gives an empty
  // list, so a test can compare against "none" where at() would throw.
  std::vector<ids::Hash32> single_hashes(const FamilyRecord& r) const {
    std::vector<ids::Hash32> out;
    if (auto it = r.single_map().find(bob.id()); it != r.single_map().end()) {
      for (const auto& [key, e] : it->second) out.push_back(e.hash());
    }
    return out;
  }
};

// The single stored second loses: setting it aside must not remove the
// winner's file, which holds the place of that seq in the record folder.
TEST_F(ReceiveSingles, RivalsKeepTheSmallerHashAndTheWinnerSurvivesARestart) {
  const auto a3 = member(3, early[1].hash(), kWall + 10, "a");
  const auto b3 = member(3, early[1].hash(), kWall + 10, "b");
  // Which of the two has the smaller hash isn't known beforehand, so the roles are worked out
  // here. Both lines use the same comparison, so win and lose are never the same entry.
  const auto& win = a3.hash() < b3.hash() ? a3 : b3;
  const auto& lose = a3.hash() < b3.hash() ? b3 : a3;

  for (bool winner_first : {true, false}) {
    SCOPED_TRACE(winner_first ? "winner first" : "loser first");
    // Both passes use the same two entries. Files left by the first would make them known already
    // in the second, and they would not be reported as stored.
    std::filesystem::remove_all(folder);
    {
      FamilyRecord rec = dir_record();
      ReceiveReport first =
          rec.receive(bob.id(), batch_of({winner_first ? win : lose}), peer, kNow);
      EXPECT_EQ(first.stored, places(bob.id(), {3}));
      ReceiveReport second =
          rec.receive(bob.id(), batch_of({winner_first ? lose : win}), peer, kNow);
      // The report is the same for both orders of arrival: the smaller hash is named as kept and
      // the other as lost, even when the loser was stored first.
      const ForkReport expected{bob.id(), win.hash(), lose.hash(), 3, kNow};
      EXPECT_EQ(second.forks, std::vector<ForkReport>{expected});
      EXPECT_EQ(rec.forks(), std::vector<ForkReport>{expected});
      EXPECT_FALSE(second.error);
      EXPECT_EQ(single_hashes(rec), std::vector<ids::Hash32>{win.hash()});
      EXPECT_TRUE(rec.set_aside_hashes().at(bob.id()).contains(lose.hash()));
    }
    const std::string device = bob.id().text();
    // The name under membership has only the device and seq, so two rivals would share it. The
    // name under forks adds the first eight characters of the loser's hash, which keeps the two
    // files apart. The record is closed by now, so this reads what it left on disk.
    EXPECT_EQ(read("membership/" + device + "-3.entry"),
              std::vector<std::uint8_t>(win.bytes().begin(), win.bytes().end()));
    EXPECT_EQ(read("forks/" + device + "-3-" + hash8(lose) + ".entry"),
              std::vector<std::uint8_t>(lose.bytes().begin(), lose.bytes().end()));

    FamilyRecord again = dir_record();
    EXPECT_EQ(single_hashes(again), std::vector<ids::Hash32>{win.hash()});
    EXPECT_TRUE(again.set_aside_hashes().at(bob.id()).contains(lose.hash()));
    // Each is known once more.
    ReceiveReport resent = again.receive(bob.id(), batch_of({lose, win}), peer, kNow);
    // One of the two is known as a single and the other as set aside. Both count as already had,
    // so sending the loser again doesn't reopen the contest.
    EXPECT_EQ(resent.already_had, 2u);
    EXPECT_TRUE(resent.stored.empty());
  }
}

// After the author's chain forked, each line may bring a single of the
// same seq. They are no rivals and the record keeps both: so does the
// record folder, across a restart, until each leaves in its own way.
TEST_F(ReceiveSingles, SinglesOfOneSeqOnTwoLinesBothSurviveARestart) {
  // Two made-up predecessors, which bob's record never receives. Since they differ, the two seq 5
  // entries belong to different lines, and neither has to give way to the other.
  ids::Hash32 line_a;
  line_a.bytes.fill(0xa1);
  ids::Hash32 line_b;
  line_b.bytes.fill(0xb2);
  const auto on_a = member(5, line_a, kWall + 10, "on a");
  const auto on_b = member(5, line_b, kWall + 10, "on b");
  std::vector<ids::Hash32> both{on_a.hash(), on_b.hash()};
  // Singles of one seq are expected from the map in hash order, so the expected list is sorted to
  // match, whichever entry arrived first.
  std::ranges::sort(both);
  {
    FamilyRecord rec = dir_record();
    EXPECT_EQ(rec.receive(bob.id(), batch_of({on_a}), peer, kNow).stored, places(bob.id(), {5}));
    ReceiveReport second = rec.receive(bob.id(), batch_of({on_b}), peer, kNow);
    EXPECT_EQ(second.stored, places(bob.id(), {5}));
    EXPECT_TRUE(second.forks.empty());
    EXPECT_EQ(single_hashes(rec), both);
  }
  FamilyRecord again = dir_record();
  EXPECT_EQ(single_hashes(again), both);
  // Each leaves alone: forgetting one keeps the other's file.
  ReceiveReport report;
  ::qor_record::record::FamilyRecordTestAccess::forget_single(again, bob.id(), on_a, false, report);
  EXPECT_FALSE(report.error);
  // Opening the folder again shows what is really on disk. It must hold on_b alone, so forgetting
  // on_a has to remove its own file and leave the other in place, though both have the same author
  // and seq.
  FamilyRecord third = dir_record();
  EXPECT_EQ(single_hashes(third), std::vector<ids::Hash32>{on_b.hash()});
  ::qor_record::record::FamilyRecordTestAccess::forget_single(third, bob.id(), on_b, true, report);
  EXPECT_FALSE(report.error);
  EXPECT_TRUE(single_hashes(dir_record()).empty());
}

// The genesis named in the identity keeps seq 1 even against a rival with a smaller hash, the one
// case here where the smaller hash doesn't win.
TEST_F(ReceiveSingles, AGenesisSingleWinsItsPlace) {
  const auto g = entry_at(root, 1, std::nullopt, {kWall, 0}, kAddedType, "genesis");
  entry::Entry rival = g;
  // A hash can't be chosen, so the tag is varied (r0, r1, and so on) until the rival's hash is
  // below that of g. Without this the genesis might win by the ordinary rule and the test would
  // prove nothing.
  for (int i = 0;; ++i) {
    rival = entry_at(root, 1, std::nullopt, {kWall, 1}, kAddedType, "r" + std::to_string(i));
    if (rival.hash() < g.hash()) break;
  }
  // Must be set before the record is made from this identity, as it is what marks g as the
  // genesis.
  identity.genesis = g.hash();
  FamilyRecord rec = memory_record();
  const auto shared = [](const entry::Entry& e) { return e.shared_bytes(); };
  const std::vector<record::SharedBytes> batch{shared(g), shared(rival)};
  ReceiveReport r = ::qor_record::record::FamilyRecordTestAccess::receive_singles(
      rec, root.id(), batch, peer, kNow);
  ASSERT_EQ(r.forks.size(), 1u);
  EXPECT_EQ(r.forks[0].kept_hash, g.hash());
  EXPECT_EQ(rec.single_map().at(root.id()).size(), 1u);
  EXPECT_EQ(rec.single_map().at(root.id()).begin()->second.hash(), g.hash());
}

TEST_F(ReceiveSingles, ClockOrderAmongSinglesIsChecked) {
  const auto s3 = member(3, early[1].hash(), kWall + 10, "three");
  const auto s4 = member(4, s3.hash(), kWall + 5, "four");  // earlier clock than its predecessor
  // With seq 3 first, the later arrival has a clock of kWall + 5 behind a predecessor at kWall +
  // 10. With seq 4 first, the late predecessor is the one that doesn't fit. Either way the second
  // to arrive is refused with S8 and the first stays.
  for (bool three_first : {true, false}) {
    SCOPED_TRACE(three_first ? "seq 3 first" : "seq 4 first");
    FamilyRecord rec = memory_record();
    rec.receive(bob.id(), batch_of({three_first ? s3 : s4}), peer, kNow);
    ReceiveReport r = rec.receive(bob.id(), batch_of({three_first ? s4 : s3}), peer, kNow);
    ASSERT_TRUE(r.first_rejection);
    EXPECT_EQ(r.first_rejection->check, entry::Check::S8);
    EXPECT_EQ(rec.single_map().at(bob.id()).size(), 1u);
  }
}

TEST_F(ReceiveSingles, TheLineOfWhatWasSetAsideGoesAsideToo) {
  const auto a3 = member(3, early[1].hash(), kWall + 10, "a");
  const auto b3 = member(3, early[1].hash(), kWall + 10, "b");
  const auto& win = a3.hash() < b3.hash() ? a3 : b3;
  const auto& lose = a3.hash() < b3.hash() ? b3 : a3;
  const auto after_lose = member(4, lose.hash(), kWall + 11, "after loser");
  const auto after_that = member(5, after_lose.hash(), kWall + 12, "and after");

  FamilyRecord rec = memory_record();
  // The follower arrives first and is set aside with its predecessor.
  rec.receive(bob.id(), batch_of({after_lose}), peer, kNow);
  rec.receive(bob.id(), batch_of({win}), peer, kNow);
  rec.receive(bob.id(), batch_of({lose}), peer, kNow);
  // The loser takes its follower along: after_lose was stored before its predecessor was known,
  // and names the hash that has just lost to win. Leaving it would keep a single on a line that
  // can't continue.
  EXPECT_EQ(single_hashes(rec), std::vector<ids::Hash32>{win.hash()});
  EXPECT_TRUE(rec.set_aside_hashes().at(bob.id()).contains(after_lose.hash()));

  // One arriving later that descends from it is set aside on arrival.
  ReceiveReport r = rec.receive(bob.id(), batch_of({after_that}), peer, kNow);
  EXPECT_TRUE(r.stored.empty());
  EXPECT_TRUE(rec.set_aside_hashes().at(bob.id()).contains(after_that.hash()));
  EXPECT_EQ(single_hashes(rec), std::vector<ids::Hash32>{win.hash()});
  EXPECT_EQ(memory.snapshot().singles.size(), 1u);
  // The three are lose, after_lose and after_that. The stored state must agree with the record in
  // memory, or a restart would bring the line back.
  EXPECT_EQ(memory.snapshot().set_aside_singles.size(), 3u);
}

TEST_F(ReceiveSingles, ASingleBeatenByTheChainGoesAsideWithItsLine) {
  const auto chain = line(bob, nullptr, 4, kWall);
  const auto other3 = member(3, chain[1].hash(), kWall + 2, "other");
  const auto other4 = member(4, other3.hash(), kWall + 20, "other four");
  FamilyRecord rec = memory_record();
  // Only seq 1 is sent, so the chain stops there and other3 and other4 wait as singles for the
  // missing seq 2.
  rec.receive(bob.id(), batch_of({chain[0]}), peer, kNow);
  rec.receive(bob.id(), batch_of({other3}), peer, kNow);
  rec.receive(bob.id(), batch_of({other4}), peer, kNow);
  ASSERT_EQ(single_hashes(rec).size(), 2u);

  // The chain reaches seq 3 with its own entry, which wins the fork or
  // keeps its place: either way the singles of the other line go aside.
  const bool chain_wins = chain[2].hash() < other3.hash();
  rec.receive(bob.id(), batch_of(std::span(chain).subspan(1)), peer, kNow);
  EXPECT_TRUE(single_hashes(rec).empty());
  EXPECT_TRUE(memory.snapshot().singles.empty());
  EXPECT_EQ(rec.chains().at(bob.id()).size(), 4u);
  if (chain_wins) {
    EXPECT_TRUE(rec.set_aside_hashes().at(bob.id()).contains(other3.hash()));
    EXPECT_TRUE(rec.set_aside_hashes().at(bob.id()).contains(other4.hash()));
    EXPECT_EQ(rec.chains().at(bob.id())[2].hash(), chain[2].hash());
  } else {
    EXPECT_EQ(rec.chains().at(bob.id())[2].hash(), other3.hash());
    EXPECT_EQ(rec.chains().at(bob.id())[3].hash(), other4.hash());
  }
}

// A note is not a membership entry, so it can't become a single. A record in full mode counts it
// as tagged but keeps neither the entry nor a tag for it.
TEST_F(ReceiveSingles, OtherEntriesOnlyCountAsTagsInFullMode) {
  FamilyRecord rec = memory_record();
  const auto note = entry_at(bob, 3, early[1].hash(), {kWall + 10, 0}, kNoteType);
  ReceiveReport r = ::qor_record::record::FamilyRecordTestAccess::receive_singles(
      rec, bob.id(), std::vector<record::SharedBytes>{note.shared_bytes()}, peer, kNow);
  EXPECT_EQ(r.tagged, 1u);
  EXPECT_TRUE(r.stored.empty());
  EXPECT_TRUE(rec.tag_map().empty());
}

TEST_F(ReceiveSingles, TagsInFullModeAreNeitherKeptNorStored) {
  FamilyRecord rec = memory_record();
  const store::Tag tag{3, ids::Hash32{}, std::nullopt};
  ReceiveReport report;
  EXPECT_FALSE(
      ::qor_record::record::FamilyRecordTestAccess::add_tag(rec, bob.id(), tag, kNow, report));
  EXPECT_TRUE(rec.receive_tags(bob.id(), std::vector<store::Tag>{tag}, kNow).empty());
  EXPECT_TRUE(rec.tag_map().empty());
  EXPECT_TRUE(memory.snapshot().tags.empty());
  // True before anything was marked, unlike in the phone record below. Marking twice must do no
  // harm, and the mark is still written to storage.
  EXPECT_TRUE(rec.tags_checked(bob.id()));

  rec.mark_tags_checked(bob.id());
  rec.mark_tags_checked(bob.id());
  EXPECT_TRUE(memory.snapshot().tags_checked.contains(bob.id()));
}

TEST_F(ReceiveSingles, PhoneRecordKeepsTagsAndSetsAsideTheirLines) {
  // Set before the record is made, since the mode comes from the identity.
  identity.phone_mode = true;
  FamilyRecord rec = memory_record();
  EXPECT_FALSE(rec.tags_checked(bob.id()));
  const auto a3 = member(3, early[1].hash(), kWall + 10, "a");
  const auto b3 = member(3, early[1].hash(), kWall + 10, "b");
  const auto& lose = a3.hash() < b3.hash() ? b3 : a3;
  rec.receive(bob.id(), batch_of({a3, b3}), peer, kNow);

  ReceiveReport report;
  const store::Tag own{3, ids::Hash32{}, std::nullopt};
  EXPECT_FALSE(
      ::qor_record::record::FamilyRecordTestAccess::add_tag(rec, alice.id(), own, kNow, report));
  // This tag names the set-aside loser as its predecessor, so its hash goes aside as well. The
  // first call returns true because something changed; the second finds the hash known and returns
  // false.
  store::Tag t{4, ids::Hash32{}, lose.hash()};
  t.hash.bytes.fill(0x44);
  EXPECT_TRUE(
      ::qor_record::record::FamilyRecordTestAccess::add_tag(rec, bob.id(), t, kNow, report));
  EXPECT_TRUE(rec.set_aside_hashes().at(bob.id()).contains(t.hash));
  EXPECT_FALSE(
      ::qor_record::record::FamilyRecordTestAccess::add_tag(rec, bob.id(), t, kNow, report));

  store::Tag kept{5, ids::Hash32{}, std::nullopt};
  kept.hash.bytes.fill(0x55);
  kept.prev = ids::Hash32{};
  // The same tag is sent twice in one batch and must be kept once. An empty result says nothing
  // about that, as a full-mode record returns one too, so the size of the map is checked.
  EXPECT_TRUE(rec.receive_tags(bob.id(), std::vector<store::Tag>{kept, kept}, kNow).empty());
  EXPECT_EQ(rec.tag_map().at(bob.id()).size(), 1u);
}

}  // namespace
}  // namespace receive_singles_test
}  // namespace qor_record::testing
