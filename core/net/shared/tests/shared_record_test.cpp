// The shared record over real families under the real rules: the clock
// check of own writes, what is announced and what is not, a lagging
// receiver, writers on many threads and a storage that fails.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "qor/net/shared/shared_record.hpp"
#include "qor/net/testfamily/failing_storage.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/record/family/record/append_error.hpp"
#include "qor/record/family/store/memory.hpp"

namespace qor_net::shared {
namespace {

using namespace std::chrono_literals;
using qor_async::Error;
using testfamily::TestFamily;

// Compared word for word with the refusal's message, so rewording the error means changing this
// too.
constexpr std::string_view kClockRefusal =
    "this device's clock differs from a peer's by more than 24 hours, so it writes no entries";

using Rx = qor_async::broadcast::Receiver<NewEntriesItem>;

// Every item waiting now; stops at the first error.
std::vector<NewEntriesItem> drain(Rx& rx) {
  std::vector<NewEntriesItem> out;
  for (;;) {
    auto r = rx.try_recv();
    // Empty, lagged and closed all end the loop alike, so a test that cares which error came must
    // call `try_recv` itself before draining.
    if (!r) return out;
    out.push_back(*r);
  }
}

// Owned copies of the encoded entries, which a test can alter without touching the originals.
std::vector<std::vector<std::uint8_t>> bytes_of(const std::vector<Entry>& entries) {
  std::vector<std::vector<std::uint8_t>> out;
  for (const Entry& e : entries) out.emplace_back(e.bytes().begin(), e.bytes().end());
  return out;
}

std::vector<qor_record::ids::Hash32> hashes(const std::vector<Entry>& entries) {
  std::vector<qor_record::ids::Hash32> out;
  for (const Entry& e : entries) out.push_back(e.hash());
  return out;
}

// The home's record behind a shared handle, with a receiver subscribed before the test body runs
// so that it sees each announcement. The member order matters: `shared` is built from `f` and
// `home`, and `rx` from `shared`.
struct SharedFixture : ::testing::Test {
  TestFamily f;
  DeviceId home = TestFamily::id(f.home);
  DeviceId mirror = TestFamily::id(f.mirror);
  DeviceId viewer = TestFamily::id(f.viewer);
  SharedRecord shared{f.record_for(home)};
  Rx rx = shared.subscribe();

  std::size_t count() const {
    return shared.read([&](const FamilyRecord& r) { return r.log(home).size(); });
  }
};

TEST_F(SharedFixture, OnlyRemovalsAreWrittenWhileAMembersSkewIsFresh) {
  // One minute old, well inside the hour in which ordinary entries are refused.
  shared.note_clock(mirror, true, f.clock->wall_ms() - 60'000);

  auto removed = shared.append(f.home, {TestFamily::removal(viewer)}, *f.clock);
  ASSERT_TRUE(removed) << removed.error().message();
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(hashes(items[0]->entries), hashes(*removed));
  EXPECT_FALSE(items[0]->from);

  const std::size_t before = count();
  auto mixed =
      shared.append(f.home, {TestFamily::removal(viewer), TestFamily::bulk_items(1)[0]}, *f.clock);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().kind(), AppendError::Kind::clock_skewed);
  EXPECT_EQ(mixed.error().message(), kClockRefusal);
  EXPECT_EQ(count(), before);
  EXPECT_TRUE(drain(rx).empty());

  // The pairing's way: clear the note, then write without the check.
  shared.note_clock(mirror, false, 0);
  // The time passed with a clearing note plays no part; the peer's entry is simply erased.
  EXPECT_TRUE(shared.append(f.home, TestFamily::bulk_items(1), *f.clock));
}

TEST_F(SharedFixture, SkewAgeDecidesAtOneHour) {
  struct Case {
    std::int64_t noted_before_now_ms;  // negative: a note from the future
    bool refused;
  };
  // The first two cases sit on either side of the inclusive limit. The note 5 seconds ahead counts
  // as age 0 and refuses, and one a full day old no longer does.
  const Case cases[] = {
      {3'600'000, true}, {3'600'001, false}, {0, true}, {-5'000, true}, {86'400'000, false},
  };
  for (const Case& c : cases) {
    const std::uint64_t now = f.clock->wall_ms();
    // The subtraction is unsigned, so a negative offset wraps round to the intended sum: `now -
    // (-5000)` gives `now + 5000`. Each round overwrites the mirror's note, so no earlier case
    // affects the next.
    shared.note_clock(mirror, true, static_cast<std::uint64_t>(now - c.noted_before_now_ms));
    auto r = shared.append(f.home, TestFamily::bulk_items(1), *f.clock);
    EXPECT_EQ(!r, c.refused) << c.noted_before_now_ms;
    f.clock->advance(1ms);
  }
}

TEST_F(SharedFixture, NotesOfNonMembersNeitherRefuseNorShow) {
  // Makes the viewer a former member in this record, beside the stranger below that was never one.
  // Notes are accepted for both, but the membership filter hides them from the list and from the
  // check in `append`.
  ASSERT_TRUE(shared.append(f.home, {TestFamily::removal(viewer)}, *f.clock));
  const DeviceId stranger = testfamily::id_of(testfamily::key(0x77));
  shared.note_clock(viewer, true, f.clock->wall_ms());
  shared.note_clock(stranger, true, f.clock->wall_ms());
  EXPECT_TRUE(shared.clock_skewed_peers().empty());
  EXPECT_TRUE(shared.append(f.home, TestFamily::bulk_items(1), *f.clock));

  // A clean note of an absent peer changes nothing; the later note wins.
  shared.note_clock(mirror, false, 5);
  EXPECT_TRUE(shared.clock_skewed_peers().empty());
  shared.note_clock(mirror, true, 1000);
  shared.note_clock(mirror, true, 2000);
  shared.note_clock(home, true, 3000);
  // The identifiers follow from the keys, so which of the two sorts first is decided at run time.
  // The mirror's 2000 has replaced its 1000.
  const std::vector<std::pair<DeviceId, std::uint64_t>> expected =
      home < mirror ? std::vector<std::pair<DeviceId, std::uint64_t>>{{home, 3000}, {mirror, 2000}}
                    : std::vector<std::pair<DeviceId, std::uint64_t>>{{mirror, 2000}, {home, 3000}};
  EXPECT_EQ(shared.clock_skewed_peers(), expected);
}

TEST_F(SharedFixture, EmptyListIsTheRecordsRefusal) {
  // The fresh skew shows that an empty list bypasses the clock check: otherwise the error would be
  // `clock_skewed` and not `no_entries`.
  shared.note_clock(mirror, true, f.clock->wall_ms());
  auto r = shared.append(f.home, {}, *f.clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppendError::Kind::no_entries);
  EXPECT_EQ(r.error().message(), "no entries to write");
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(SharedFixture, LeaveIsAnnouncedWithoutSender) {
  // A second record with its own broadcast, so its news goes to `mrx` and not to the fixture's
  // `rx`.
  SharedRecord mirror_side{f.record_for(mirror)};
  auto mrx = mirror_side.subscribe();
  // Leaving is not held back by a fresh skew.
  mirror_side.note_clock(home, true, f.clock->wall_ms());
  auto left = mirror_side.append_leave(f.mirror, *f.clock);
  ASSERT_TRUE(left) << left.error().message();
  auto items = drain(mrx);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0]->entries.size(), 1u);
  EXPECT_EQ(items[0]->entries[0].hash(), left->hash());
  EXPECT_FALSE(items[0]->from);
}

TEST_F(SharedFixture, WhatReceivingAnnounces) {
  // Entries the mirror wrote, which the home's record has not seen.
  const auto written = f.bulk(f.mirror, 4);
  const auto all = bytes_of(written);

  // A bad signature is refused; nothing is announced.
  auto forged = all;
  forged[0].back() ^= 1;
  // Just the forged entry is sent, so the record still lacks the mirror's first two new entries
  // for the next step.
  auto report = shared.receive(mirror, std::span(forged).first(1), mirror, f.clock->wall_ms());
  EXPECT_TRUE(report.stored.empty());
  EXPECT_TRUE(report.first_rejection);
  // Entries that do not link are held; nothing is announced.
  report = shared.receive(mirror, std::span(all).subspan(2), mirror, f.clock->wall_ms());
  EXPECT_TRUE(report.stored.empty());
  EXPECT_FALSE(report.held.empty());
  EXPECT_TRUE(drain(rx).empty());

  // The missing start: everything is stored and announced with the sender,
  // borrowed bytes behaving as owned ones do.
  std::vector<std::span<const std::uint8_t>> borrowed;
  // These spans point into `all`, which must stay unchanged until the call returns.
  for (const auto& b : std::span(all).first(2)) borrowed.emplace_back(b);
  // The sender is given as the home although the mirror is the author, to show that `from` names
  // the peer that delivered. Two entries go in and four are stored, as the two held ones now link;
  // all four come out as one item in written order.
  report = shared.receive(mirror, borrowed, home, f.clock->wall_ms());
  ASSERT_EQ(report.stored.size(), 4u);
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]->from, home);
  EXPECT_EQ(hashes(items[0]->entries), hashes(written));

  // Tags and updates are never announced.
  std::vector<qor_record::store::Tag> tags;
  for (const Entry& e : written) tags.push_back(qor_record::store::Tag::of(e));
  shared.receive_tags(mirror, tags, f.clock->wall_ms());
  shared.update([](FamilyRecord& r) { r.mark_tags_checked(r.identity().me); });
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(SharedFixture, SinglesAreAnnouncedToo) {
  // The mirror's record gets the home's removal of the viewer without the
  // ordinary entries before it: it is kept as a single, and announced.
  SharedRecord mirror_side{f.record_for(mirror)};
  auto mrx = mirror_side.subscribe();
  // These two entries are not passed to the mirror's record, which leaves a gap before the
  // removal.
  f.bulk(f.home, 2);
  const auto removal = f.write(f.home, {TestFamily::removal(viewer)});
  auto report = mirror_side.receive(home, bytes_of(removal), home, f.clock->wall_ms());
  ASSERT_EQ(report.stored.size(), 1u);
  auto items = drain(mrx);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(hashes(items[0]->entries), hashes(removal));
  // The chain ends below the removal's seq, so the announced copy must have come from the singles
  // and not from the chain.
  EXPECT_TRUE(mirror_side.read(
      [&](const FamilyRecord& r) { return r.log(home).back().seq() < removal[0].seq(); }));
}

TEST_F(SharedFixture, RecheckAnnouncesWithoutSender) {
  const auto written = f.bulk(f.viewer, 2);
  // Received with a clock 25 hours behind: the entries are ahead and wait.
  const std::uint64_t early = f.clock->wall_ms() - 90'000'000;
  auto report = shared.receive(viewer, bytes_of(written), mirror, early);
  EXPECT_TRUE(report.stored.empty());
  ASSERT_EQ(report.held.size(), 2u);
  EXPECT_TRUE(drain(rx).empty());

  report = shared.recheck_held(f.clock->wall_ms());
  ASSERT_EQ(report.stored.size(), 2u);
  auto items = drain(rx);
  ASSERT_EQ(items.size(), 1u);
  // The mirror delivered these entries, but a recheck does not pass that on.
  EXPECT_FALSE(items[0]->from);
  EXPECT_EQ(hashes(items[0]->entries), hashes(written));
}

TEST_F(SharedFixture, LaggingReceiverLearnsOfTheGap) {
  // 1,025 items for a room of 1,024, so exactly the oldest one is lost. The first receive reports
  // the gap and the following ones deliver the rest.
  for (std::size_t i = 0; i < kNewsRoom + 1; ++i) {
    ASSERT_TRUE(shared.append(f.home, TestFamily::bulk_items(1, i), *f.clock));
  }
  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Error::Kind::lagged);
  // Then the newest 1024 items, in order.
  auto rest = drain(rx);
  EXPECT_EQ(rest.size(), kNewsRoom);
}

TEST_F(SharedFixture, ReceiverSeesTheEndOnceEveryHandleIsGone) {
  {
    SharedRecord copy = shared;
    EXPECT_TRUE(copy == shared);
  }
  ASSERT_TRUE(shared.append(f.home, TestFamily::bulk_items(1), *f.clock));
  // The copy above is already gone, so this assignment drops the last handle to the old record and
  // its sender with it. The item sent before is still delivered, and the closed error follows it.
  shared = SharedRecord{f.record_for(mirror)};
  ASSERT_EQ(drain(rx).size(), 1u);
  auto end = rx.try_recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind(), Error::Kind::closed);
}

TEST_F(SharedFixture, ManyWritersAndNobodyReading) {
  // Eight writers, each its own member's log, while one receiver never
  // reads: nobody waits on it.
  const std::vector<const testfamily::Key*> keys = {&f.home,   &f.mirror, &f.viewer, &f.home,
                                                    &f.mirror, &f.viewer, &f.home,   &f.mirror};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (const auto* k : keys) {
    // `k` is captured by value because the loop variable changes while the thread runs.
    writers.emplace_back([&, k] {
      for (int i = 0; i < 160; ++i) {
        if (shared.append(*k, TestFamily::bulk_items(1, i), *f.clock)) ++written;
        (void)shared.clock_skewed_peers();
      }
    });
  }
  std::thread noter([&] {
    // The note's time of 1 ms must lie more than an hour before the test clock; otherwise the
    // mirror's skew would refuse some of the appends counted below.
    for (int i = 0; i < 200; ++i) shared.note_clock(mirror, i % 2 == 0, 1);
  });
  for (auto& t : writers) t.join();
  noter.join();
  // Eight threads of 160 appends each, with none refused.
  EXPECT_EQ(written.load(), 1280);
  auto first = rx.try_recv();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), Error::Kind::lagged);
  // One item per append: the receiver keeps the newest 1,024 and reports the other 256 as missed.
  EXPECT_EQ(first.error().missed() + drain(rx).size(), 1280u);
}

TEST(SharedRecordStorage, FailedWriteIsReturnedAndNotAnnounced) {
  TestFamily f;
  auto storage = std::make_unique<testfamily::FailingStorage>(
      std::make_unique<qor_record::store::MemoryStorage>());
  // Taken before the storage is moved into the record, since `storage` is null afterwards. The
  // flag still switches the failures on and off from here.
  auto failing = storage->failing;
  SharedRecord shared{f.record_for(TestFamily::id(f.home), std::move(storage))};
  auto rx = shared.subscribe();
  // Copies taken under the lock, so they can be compared after the failed write to show that it
  // left neither summary nor state changed.
  const auto before =
      shared.read([](const FamilyRecord& r) { return std::make_pair(r.summary(), r.state()); });

  failing->store(true);
  auto r = shared.append(f.home, TestFamily::bulk_items(3), *f.clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), AppendError::Kind::storage_failed);
  EXPECT_TRUE(drain(rx).empty());
  EXPECT_EQ(
      shared.read([](const FamilyRecord& r) { return std::make_pair(r.summary(), r.state()); }),
      before);

  failing->store(false);
  EXPECT_TRUE(shared.append(f.home, TestFamily::bulk_items(3), *f.clock));
  // Three entries written by one call make one item, and the failed attempt has left nothing
  // behind in the channel.
  EXPECT_EQ(drain(rx).size(), 1u);
}

}  // namespace
}  // namespace qor_net::shared
