#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "qor/record/formats/logfile.hpp"
#include "receive_support.hpp"
#include "record_fixture.hpp"

namespace qor_record::record {
namespace {

using testing::kWall;
using testing::make_entry;

class RecordOpenTest : public testing::RecordFixture {
 protected:
  static ids::DeviceId carol_id() { return testing::TestSigner(3).id(); }

  // This device writes four notes (Bob joining first when asked), then the
  // signature of its third is damaged on disk; the entries written and the
  // damaged file.
  std::pair<std::vector<entry::Entry>, std::vector<std::uint8_t>> four_notes_third_damaged(
      bool with_bob) {
    write_founding(1);
    std::vector<entry::Entry> written;
    {
      auto r = dir_record();
      if (with_bob) add_bob(r);
      auto e = r.append(alice, notes(4), clock);
      EXPECT_TRUE(e);
      if (e) written = *e;
    }
    auto file = read(log_name(alice));
    if (written.size() != 4) return {written, file};
    const std::size_t end3 = logfile::kHeaderSize + 12 + written[0].bytes().size() +
                             written[1].bytes().size() + written[2].bytes().size();
    file[end3 - 1] ^= 0x01;  // entry 3's signature
    write(log_name(alice), file);
    return {written, file};
  }

  // Bob joins: this device is no longer alone in the family, so a loss of
  // its own entries waits for him.
  void add_bob(FamilyRecord& r) {
    const auto f = founding(1);
    const auto entry =
        make_entry(root, &f[1], {kWall + 2, 0}, fold::testing::added_body(bob.id(), 2), 2);
    ASSERT_EQ(r.receive(root.id(), testing::batch_of({entry}), std::nullopt, clock.wall_ms())
                  .stored.size(),
              1u);
  }
};

TEST_F(RecordOpenTest, AnEmptyLoadGivesAnEmptyRecord) {
  auto r = FamilyRecord::make(identity, std::make_unique<store::MemoryStorage>());
  EXPECT_TRUE(r.chains().empty());
  EXPECT_TRUE(r.state().empty());
  EXPECT_EQ(r.latest_hlc(), (hlc::Hlc{0, 0}));
  EXPECT_FALSE(r.own_lost());
  EXPECT_TRUE(r.fold().not_applied().empty());
}

TEST_F(RecordOpenTest, OpeningTakesOverWhatWasRead) {
  const auto b = make_chain(bob, 3);
  const auto single = make_entry(bob, &b[2], {kWall + 50, 4});
  const auto rival3 =
      make_entry(bob, &b[1], {kWall + 40, 9});  // set aside; the single follows b[2]
  store::LoadedLogs loaded;
  loaded.chains[bob.id()] = {b[0], b[1]};
  loaded.singles = {single};
  loaded.set_aside_singles = {rival3};
  loaded.tags = {{bob.id(), store::Tag::of(b[1])}};
  loaded.set_aside_tags = {{alice.id(), store::Tag::of(b[0])}};
  loaded.tags_checked = {bob.id()};
  loaded.unread = {{bob.id(), 9, {1, 2, 3}}};
  loaded.problems = {{"x.tmp", store::LoadProblem::TempRemoved{}, std::nullopt}};
  auto r = memory_record(std::move(loaded), 777);

  EXPECT_EQ(r.latest_hlc(), (hlc::Hlc{kWall + 50, 4}));  // singles count too
  EXPECT_EQ(r.singles(bob.id()).size(), 1u);
  EXPECT_TRUE(r.set_aside_hashes().at(bob.id()).contains(rival3.hash()));
  EXPECT_TRUE(r.set_aside_hashes().at(alice.id()).contains(b[0].hash()));
  EXPECT_EQ(r.tag_map().at(bob.id()).size(), 1u);
  EXPECT_TRUE(r.checked_tags().contains(bob.id()));
  ASSERT_EQ(r.held().size(), 1u);
  const auto& h = r.held().begin()->second;
  EXPECT_EQ(h.seq, 9u);
  EXPECT_EQ(h.reason, HoldReason::newer_app);
  EXPECT_EQ(h.since_ms, 777u);
  EXPECT_FALSE(h.from);
  EXPECT_EQ(r.problems().size(), 1u);
  EXPECT_FALSE(r.own_lost());
  // The fold saw the chain and the single.
  EXPECT_EQ(r.fold().applied() + r.fold().not_applied().size(), 3u);
}

// A stop between writing a set-aside copy and removing the kept file
// leaves both: what was set aside does not come back as a single or a tag.
TEST_F(RecordOpenTest, ALeftoverOfWhatWasSetAsideIsNotTakenAgain) {
  const auto b = make_chain(bob, 2);
  const auto winner3 = make_entry(bob, &b[1], {kWall + 60, 0});
  const auto loser3 = make_entry(bob, &b[1], {kWall + 61, 0});
  const auto after_loser = make_entry(bob, &loser3, {kWall + 70, 0});
  store::LoadedLogs loaded;
  loaded.singles = {winner3, after_loser};
  loaded.set_aside_singles = {loser3, after_loser};
  loaded.tags = {{carol_id(), store::Tag::of(after_loser)}};
  loaded.set_aside_tags = {{carol_id(), store::Tag::of(after_loser)}};
  auto r = memory_record(std::move(loaded));
  ASSERT_EQ(r.singles(bob.id()).size(), 1u);
  EXPECT_EQ(r.singles(bob.id())[0].hash(), winner3.hash());
  EXPECT_FALSE(r.tag_map().contains(carol_id()));
  EXPECT_EQ(r.fold().applied() + r.fold().not_applied().size(), 1u);  // the leftover is not folded
  EXPECT_EQ(r.latest_hlc(), winner3.hlc());
}

// What was appended comes back identical after a restart.
TEST_F(RecordOpenTest, ReopenGivesIdenticalChainsAndState) {
  write_founding(1);
  {
    auto r = dir_record();
    for (int i = 0; i < 5; ++i) {
      clock.advance(std::chrono::milliseconds(i % 2));  // some entries share a millisecond
      ASSERT_TRUE(r.append(alice, notes(3, "k" + std::to_string(i)), clock));
    }
    ASSERT_TRUE(r.append(root, notes(1, "root"), clock));
    auto again = dir_record();
    expect_same(r, again);
    EXPECT_TRUE(again.problems().empty());
    EXPECT_EQ(again.log(alice.id()).size(), 15u);
    EXPECT_EQ(again.state().slot("note/k4_2"), nullptr);
    EXPECT_NE(again.state().slot("note/k42"), nullptr);
  }
}

// A crash while the last frame was appended leaves part of it, or (with
// delayed allocation) its length written and its bytes still zeros.
TEST_F(RecordOpenTest, ATornTailIsCutAtOpenAndAppendingGoesOn) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> tail;
  };
  std::vector<std::uint8_t> zeroed_frame{0, 0, 0, 200};
  zeroed_frame.resize(4 + 200, 0);
  const std::vector<Case> cases = {
      {"the start of a frame", {0, 0, 1, 0, 0xa9}},
      {"a whole frame of zeros", zeroed_frame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder);
    write_founding(1);
    {
      auto r = dir_record();
      ASSERT_TRUE(r.append(alice, notes(3), clock));
    }
    auto file = read(log_name(alice));
    const auto whole = file.size();
    file.insert(file.end(), c.tail.begin(), c.tail.end());
    write(log_name(alice), file);

    auto r = dir_record();
    ASSERT_EQ(r.problems().size(), 1u);
    EXPECT_EQ(r.problems()[0].kind,
              store::LoadProblem::Kind(store::LoadProblem::TailCut{c.tail.size()}));
    EXPECT_EQ(r.log(alice.id()).size(), 3u);
    EXPECT_FALSE(r.own_lost());
    EXPECT_EQ(read(log_name(alice)).size(), whole);
    auto next = r.append(alice, notes(1, "after"), clock);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->front().seq(), 4u);
    EXPECT_EQ(dir_record().log(alice.id()).size(), 4u);
  }
}

// Zeros where a frame stood with good frames after it are no crash.
TEST_F(RecordOpenTest, AZeroedFrameInTheMiddleIsDamage) {
  write_founding(1);
  std::vector<entry::Entry> written;
  {
    auto r = dir_record();
    add_bob(r);
    auto e = r.append(alice, notes(3), clock);
    ASSERT_TRUE(e);
    written = *e;
  }
  auto file = read(log_name(alice));
  const std::size_t start2 = logfile::kHeaderSize + 4 + written[0].bytes().size() + 4;
  std::fill_n(file.begin() + static_cast<std::ptrdiff_t>(start2), written[1].bytes().size(), 0);
  write(log_name(alice), file);

  auto r = dir_record();
  ASSERT_EQ(r.problems().size(), 1u);
  EXPECT_EQ(std::get<store::LoadProblem::SetAside>(r.problems()[0].kind).from_seq, 2u);
  EXPECT_EQ(r.log(alice.id()).size(), 1u);
  EXPECT_TRUE(r.own_lost());
}

TEST_F(RecordOpenTest, DamageInTheOwnLogIsSetAsideAndTheLossReported) {
  const auto [written, file] = four_notes_third_damaged(/*with_bob=*/true);
  ASSERT_EQ(written.size(), 4u);

  clock.advance(std::chrono::milliseconds(5));
  auto r = dir_record();
  ASSERT_EQ(r.problems().size(), 1u);
  const auto& aside = std::get<store::LoadProblem::SetAside>(r.problems()[0].kind);
  EXPECT_EQ(aside.from_seq, 3u);
  EXPECT_EQ(read(aside.set_aside_as), file);
  EXPECT_EQ(r.own_lost(), (OwnLost{3, 3, clock.wall_ms()}));
  EXPECT_EQ(r.log(alice.id()).size(), 2u);
  auto e = r.append(alice, notes(1), clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), AppendError::Kind::own_log_waits);
  EXPECT_EQ(r.diagnostics().own_lost, r.own_lost());
}

// The person may let the own log go on without what it lost: it writes
// from the part it kept, and a reopen finds it writing still.
TEST_F(RecordOpenTest, TheOwnLogGoesOnWithoutTheLostEntriesWhenThePersonSaysSo) {
  four_notes_third_damaged(/*with_bob=*/true);
  {
    auto r = dir_record();
    ASSERT_TRUE(r.own_lost());
    EXPECT_TRUE(r.continue_without_lost());
    EXPECT_FALSE(r.own_lost());
    EXPECT_FALSE(r.continue_without_lost());
    auto e = r.append(alice, notes(1, "after"), clock);
    ASSERT_TRUE(e) << e.error().message();
    EXPECT_EQ(e->at(0).seq(), 3u);
  }
  auto r = dir_record();
  EXPECT_FALSE(r.own_lost());
  ASSERT_EQ(r.log(alice.id()).size(), 3u);
  EXPECT_TRUE(r.append(alice, notes(1, "again"), clock));
}

// Lost own entries that no other member holds never come back: once each
// has said it holds none of them, the own log writes again from the first
// lost seq. One member holding a lost entry keeps the wait.
TEST_F(RecordOpenTest, TheOwnLogWritesAgainOnceNoMemberHoldsWhatWasLost) {
  for (bool someone_holds_it : {false, true}) {
    SCOPED_TRACE(someone_holds_it ? "a member holds entry 3" : "no member holds it");
    std::filesystem::remove_all(folder);
    write_founding(1);
    std::vector<entry::Entry> written;
    {
      auto r = dir_record();
      ASSERT_TRUE(r.receive(root.id(), testing::Batch{[&] {
                              const auto f = founding(1);
                              const auto add_bob =
                                  make_entry(root, &f[1], {kWall + 2, 0},
                                             fold::testing::added_body(bob.id(), 2), 2);
                              return std::vector<std::uint8_t>(add_bob.bytes().begin(),
                                                               add_bob.bytes().end());
                            }()},
                            std::nullopt, clock.wall_ms())
                      .stored.size() == 1);
      auto e = r.append(alice, notes(4), clock);
      ASSERT_TRUE(e);
      written = *e;
    }
    auto file = read(log_name(alice));
    const std::size_t end3 = logfile::kHeaderSize + 12 + written[0].bytes().size() +
                             written[1].bytes().size() + written[2].bytes().size();
    file[end3 - 1] ^= 0x01;
    write(log_name(alice), file);

    auto r = dir_record();
    ASSERT_TRUE(r.own_lost());
    const auto members = r.state().members();
    ASSERT_TRUE(std::ranges::find(members, bob.id()) != members.end());
    for (const auto& m : members) {
      if (m == alice.id()) continue;
      r.note_peer_has_own_seq(m, m == bob.id() && someone_holds_it ? 3 : 2, clock.wall_ms());
    }
    if (someone_holds_it) {
      EXPECT_TRUE(r.own_lost());
      EXPECT_FALSE(r.append(alice, notes(1, "again"), clock));
      continue;
    }
    EXPECT_FALSE(r.own_lost());
    auto again = r.append(alice, notes(1, "again"), clock);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->front().seq(), 3u);
  }
}

TEST_F(RecordOpenTest, NewerVersionFramesAreKeptUnreadAndHeld) {
  write_founding(1);
  std::vector<entry::Entry> written;
  {
    auto r = dir_record();
    auto e = r.append(alice, notes(2), clock);
    ASSERT_TRUE(e);
    written = *e;
  }
  // A newer program wrote entry 3.
  qor_cbor::Map m = make_entry(alice, &written[1], {clock.wall_ms() + 1, 0}).map();
  m.insert(0, 2);
  const auto newer = qor_cbor::Value(m).encode();
  auto file = read(log_name(alice));
  for (int s = 3; s >= 0; --s) file.push_back(static_cast<std::uint8_t>(newer.size() >> (8 * s)));
  file.insert(file.end(), newer.begin(), newer.end());
  write(log_name(alice), file);

  auto r = dir_record();
  EXPECT_EQ(r.log(alice.id()).size(), 2u);
  ASSERT_EQ(r.held().size(), 1u);
  EXPECT_EQ(r.held().begin()->second.seq, 3u);
  EXPECT_EQ(r.held().begin()->second.reason, HoldReason::newer_app);
  EXPECT_EQ(*r.held().begin()->second.bytes, newer);
  ASSERT_TRUE(r.own_lost());
  EXPECT_EQ(r.own_lost()->lost_from_seq, 3u);
  auto e = r.append(alice, notes(1), clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "the own log waits for its lost entries");
  EXPECT_EQ(read(log_name(alice)), file);
}

TEST_F(RecordOpenTest, ANewerVersionLogOfAnotherAuthorIsNotWritten) {
  write_founding(1);
  auto header = read(log_name(root));
  header[9] = 2;  // format version 2
  write(log_name(root), header);
  auto r = dir_record();
  EXPECT_FALSE(r.own_lost());
  EXPECT_TRUE(r.chains().empty());
  auto e = r.append(root, notes(1), clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), AppendError::Kind::storage_failed);
  EXPECT_EQ(e.error().message(), "log storage failed: the log of " + root.id().short_text() +
                                     " must be read again before it is written");
  EXPECT_TRUE(r.chains().empty());
  EXPECT_EQ(r.latest_hlc(), (hlc::Hlc{0, 0}));
}

// A device alone in its family that lost its last own entries has nobody
// who could hold them: it goes on from the entries it kept.
TEST_F(RecordOpenTest, ALoneDeviceGoesOnFromTheEntriesItKept) {
  ASSERT_EQ(four_notes_third_damaged(/*with_bob=*/false).first.size(), 4u);
  auto r = dir_record();
  ASSERT_EQ(r.state().members(), std::vector{alice.id()});
  ASSERT_EQ(r.problems().size(), 1u);
  EXPECT_FALSE(r.own_lost());
  auto again = r.append(alice, notes(1, "again"), clock);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->front().seq(), 3u);
}

// The Photo home added Bob in its own log and keeps Bob's entries. When the
// entry that added him is lost, the state folded without it counts the home
// alone, yet Bob's kept entries show it is not: the own log waits, an own
// change is refused (it would rival what Bob holds), and the lost entries
// that Bob sends back end the wait with nothing set aside.
TEST_F(RecordOpenTest, ALossOfTheEntryThatAddedADeviceWaitsForIt) {
  write_founding(/*alice_role=*/1);
  std::vector<entry::Entry> written;
  {
    auto r = dir_record();
    std::vector<body::Item> items;
    items.emplace_back(fold::testing::code::kAdded, fold::testing::added_body(bob.id(), 2));
    auto e = r.append(alice, std::move(items), clock);
    ASSERT_TRUE(e) << e.error().message();
    auto more = r.append(alice, notes(1), clock);
    ASSERT_TRUE(more) << more.error().message();
    written = *e;
    written.insert(written.end(), more->begin(), more->end());
    const auto own = make_entry(bob, nullptr, {clock.wall_ms() + 10, 0},
                                fold::testing::note_body("bob", 1), fold::testing::code::kNote);
    ASSERT_EQ(
        r.receive(bob.id(), testing::batch_of({own}), bob.id(), clock.wall_ms()).stored.size(), 1u);
    ASSERT_EQ(r.state().members().size(), 2u);
  }
  auto file = read(log_name(alice));
  file[logfile::kHeaderSize + 4 + written[0].bytes().size() - 1] ^= 0x01;  // the add's signature
  write(log_name(alice), file);

  auto r = dir_record();
  ASSERT_EQ(r.problems().size(), 1u);
  EXPECT_EQ(r.state().members(), std::vector{alice.id()});
  ASSERT_TRUE(r.own_lost());
  EXPECT_EQ(r.own_lost()->lost_from_seq, 1u);
  auto rename = r.append(alice, notes(1, "rename"), clock);
  ASSERT_FALSE(rename);
  EXPECT_EQ(rename.error().kind(), AppendError::Kind::own_log_waits);

  ASSERT_EQ(
      r.receive(alice.id(), testing::batch_of(written), bob.id(), clock.wall_ms()).stored.size(),
      2u);
  EXPECT_FALSE(r.own_lost());
  EXPECT_EQ(r.state().members().size(), 2u);
  EXPECT_TRUE(r.lost_branches().empty());
  EXPECT_TRUE(r.forks().empty());
  EXPECT_TRUE(r.append(alice, notes(1, "rename"), clock));
}

// The loss and what peers reported outlive a restart: the log the first
// open cut was repaired, yet the own log still waits for the entry a peer
// holds, and the file that keeps them reads back as written.
TEST_F(RecordOpenTest, TheLossAndThePeersReportsOutliveARestart) {
  const auto [written, file] = four_notes_third_damaged(/*with_bob=*/true);
  ASSERT_EQ(written.size(), 4u);
  {
    auto r = dir_record();
    ASSERT_TRUE(r.own_lost());
    r.note_peer_has_own_seq(bob.id(), 4, clock.wall_ms());
    EXPECT_EQ(r.own_lost()->peer_seq, 4u);
  }
  clock.advance(std::chrono::hours(1));
  auto o = open();
  EXPECT_TRUE(o.loaded.problems.empty());  // the log was repaired by the first open
  ASSERT_TRUE(o.loaded.own_lost_note.has_value());
  EXPECT_EQ(o.loaded.own_lost_note->reports,
            (std::map<ids::DeviceId, std::uint64_t>{{bob.id(), 4}}));
  auto r = FamilyRecord::open(identity, std::move(o.storage), std::move(o.loaded), clock.wall_ms(),
                              testing::record_registry());
  ASSERT_TRUE(r.own_lost());
  EXPECT_EQ(r.own_lost()->lost_from_seq, 3u);
  EXPECT_EQ(r.own_lost()->peer_seq, 4u);
  auto e = r.append(alice, notes(1, "again"), clock);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind(), AppendError::Kind::own_log_waits);

  // The lost entries come back: the wait ends and the file goes.
  ASSERT_EQ(r.receive(alice.id(), testing::batch_of(std::span(written).subspan(2)), bob.id(),
                      clock.wall_ms())
                .stored.size(),
            2u);
  EXPECT_FALSE(r.own_lost());
  EXPECT_FALSE(std::filesystem::exists(path("own.lost")));
}

TEST(OwnLostFile, ReadsBackAndRefusesOtherShapes) {
  store::OwnLostNote note{{3, 9, 1'700'000'000'000}, {}};
  ids::DeviceId a;
  a.bytes.fill(0xaa);
  ids::DeviceId b;
  b.bytes.fill(0xbb);
  note.reports = {{a, 2}, {b, 9}};
  const auto bytes = store::encode_own_lost(note);
  EXPECT_EQ(bytes.size(), 24u + 80u);
  EXPECT_EQ(store::decode_own_lost(bytes), note);
  EXPECT_FALSE(store::decode_own_lost(std::span(bytes).first(23)));
  EXPECT_FALSE(store::decode_own_lost(std::span(bytes).first(50)));
  auto zero = bytes;
  std::fill_n(zero.begin(), 8, 0);  // no first lost seq
  EXPECT_FALSE(store::decode_own_lost(zero));
}

}  // namespace
}  // namespace qor_record::record
