// The observer on the test clock: which events go out, when, and with what.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace phones_test {
namespace {

using Types = std::vector<std::string>;
const DeviceId kPhone = device(7);

// Only the first open brings "device.online" and only the last close "device.offline"; each
// session still gets its own start and finish.
TEST(PhonesEvents, TwoSessionsOfOnePhoneAreOneVisit) {
  Sessions s;
  s.play(kPhone, 1, ev::Opened{});
  s.play(kPhone, 2, ev::Opened{.expected_items = 40});
  auto opened = s.events();
  EXPECT_EQ(Sessions::types(opened), (Types{"device.online", "backup.started", "backup.started"}));
  EXPECT_EQ(opened[0]->data, (nlohmann::json{{"device_id", kPhone.text()}}));
  // The first session gave no expected count, so the key is absent, not null.
  EXPECT_FALSE(opened[1]->data.contains("expected_items"));
  EXPECT_EQ(opened[2]->data["expected_items"], 40);
  EXPECT_EQ(opened[0]->at_ms, s.now_ms());
  EXPECT_TRUE(s.phones.any_sending());
  EXPECT_EQ(s.phones.get(kPhone).open_sessions, 2u);

  s.wait(5s);
  // No count still to copy, so this end is not complete. The comparison below covers the whole
  // object and so also proves that `last_backup_ms` is absent.
  s.play(kPhone, 1, closed(std::nullopt, 3, 1));
  auto first = s.events();
  ASSERT_EQ(Sessions::types(first), (Types{"backup.finished"}));
  EXPECT_EQ(first[0]->data,
            (nlohmann::json{
                {"device_id", kPhone.text()}, {"stored", 3}, {"already_there", 1}, {"failed", 0}}));
  EXPECT_TRUE(s.phones.any_sending());

  s.wait(2s);
  // Zero still to copy makes this a complete backup, which sets the last backup time to now.
  s.play(kPhone, 2, closed(0));
  auto second = s.events();
  ASSERT_EQ(Sessions::types(second), (Types{"backup.finished", "device.offline"}));
  EXPECT_EQ(second[0]->data["last_backup_ms"], s.now_ms());
  EXPECT_EQ(second[1]->data,
            (nlohmann::json{{"device_id", kPhone.text()}, {"last_seen_ms", s.now_ms()}}));
  EXPECT_EQ(second[1]->at_ms, s.now_ms());
  EXPECT_FALSE(s.phones.any_sending());
}

// The first progress goes out at once. Later ones within 250 ms share one delayed event that
// carries the newest numbers.
TEST(PhonesEvents, ProgressGoesOutAtMostEvery250Milliseconds) {
  Sessions s;
  s.play(kPhone, 1, ev::Opened{.expected_items = 100});
  // Empties the receiver, so the checks below see only what follows the open.
  s.events();
  const std::int64_t t0 = s.now_ms();
  // Items already there: progress only, no "photos.added" in the way.
  s.play(kPhone, 1, counts(0, 1));
  auto first = s.events();
  ASSERT_EQ(Sessions::types(first), (Types{"backup.progress"}));
  EXPECT_EQ(first[0]->at_ms, t0);
  // The total is 1, not the 100 given at the open: this progress carries no expected count, so the
  // total is raised to what is done.
  EXPECT_EQ(first[0]->data, (nlohmann::json{{"device_id", kPhone.text()},
                                            {"done_items", 1},
                                            {"total_items", 1},
                                            {"done_bytes", 0},
                                            {"total_bytes", 0}}));

  s.wait(100ms);
  // At 100 ms this starts the wait for the 150 ms still left. The next one, at 200 ms, only
  // replaces the numbers, so nothing is out at 249 ms and a count of 3 goes out at 250 ms.
  s.play(kPhone, 1, counts(0, 2));
  s.wait(100ms);
  s.play(kPhone, 1, counts(0, 3));
  s.wait(49ms);
  EXPECT_TRUE(s.events().empty());
  s.wait(1ms);
  auto delayed = s.events();
  ASSERT_EQ(Sessions::types(delayed), (Types{"backup.progress"}));
  EXPECT_EQ(delayed[0]->at_ms, t0 + 250);
  EXPECT_EQ(delayed[0]->data["done_items"], 3);
  EXPECT_EQ(s.phones.get(kPhone).progress->done_items, 3u);

  // The close sends the newest numbers at once, 10 ms after the last ones.
  s.wait(10ms);
  // Only 10 ms after the last event, so this one has to wait until the close pushes it out, ahead
  // of "backup.finished".
  s.play(kPhone, 1, counts(0, 4));
  s.play(kPhone, 1, closed(std::nullopt, 0, 4));
  auto closing = s.events();
  ASSERT_EQ(Sessions::types(closing),
            (Types{"backup.progress", "backup.finished", "device.offline"}));
  EXPECT_EQ(closing[0]->data["done_items"], 4);
  EXPECT_EQ(closing[0]->at_ms, t0 + 260);
  EXPECT_FALSE(s.phones.get(kPhone).progress);

  // The timer scheduled for the fourth event finds nothing left to send.
  s.wait(1s);
  EXPECT_TRUE(s.events().empty());
}

TEST(PhonesEvents, PhotosAddedAtMostOnceASecond) {
  Sessions s;
  s.play(kPhone, 1, ev::Opened{});
  s.events();
  const std::int64_t t0 = s.now_ms();
  // Nothing was announced before, so these ten go out at once and start the one-second gap.
  s.play(kPhone, 1, counts(10));
  s.wait(300ms);
  // Counts are running totals of the session: 25 after 10 leaves 15 waiting.
  s.play(kPhone, 1, counts(25));
  s.wait(400ms);
  auto early = s.events();
  std::vector<nlohmann::json> added;
  // Progress events arrive in between under their own shorter gap, so only "photos.added" is
  // picked out.
  for (const auto& e : early) {
    if (e->type == "photos.added") added.push_back(e->data);
  }
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0], (nlohmann::json{{"count", 10}, {"device_id", kPhone.text()}}));

  s.wait(300ms);
  auto later = s.events();
  // The progress at 300 ms was already past its 250 ms gap and went out then, which leaves this
  // event alone.
  ASSERT_EQ(Sessions::types(later), (Types{"photos.added"}));
  EXPECT_EQ(later[0]->data["count"], 15);
  EXPECT_EQ(later[0]->at_ms, t0 + 1000);
}

// With no runtime there is no timer, so what is held back stays held however long the clock runs,
// until another event or the close comes.
TEST(PhonesEvents, WithoutARuntimeTheNextEventOrTheCloseSendsWhatWaits) {
  Sessions s(false);
  s.play(kPhone, 1, ev::Opened{});
  s.play(kPhone, 1, counts(1));
  EXPECT_EQ(Sessions::types(s.events()),
            (Types{"device.online", "backup.started", "backup.progress", "photos.added"}));
  s.wait(100ms);
  s.play(kPhone, 1, counts(2));
  s.wait(5s);
  EXPECT_TRUE(s.events().empty());
  s.play(kPhone, 1, counts(3));
  auto next = s.events();
  ASSERT_EQ(Sessions::types(next), (Types{"backup.progress", "photos.added"}));
  // Photos two and three together: the second was held at 100 ms and goes out with the third.
  EXPECT_EQ(next[1]->data["count"], 2);
  s.wait(10ms);
  s.play(kPhone, 1, counts(4));
  // The fourth photo came 10 ms after the last events, inside both gaps. The close sends the
  // waiting progress and the waiting count before its own events.
  s.play(kPhone, 1, closed(std::nullopt, 4));
  auto closing = s.events();
  ASSERT_EQ(Sessions::types(closing),
            (Types{"backup.progress", "photos.added", "backup.finished", "device.offline"}));
  EXPECT_EQ(closing[0]->data["done_items"], 4);
  EXPECT_EQ(closing[1]->data["count"], 1);
}

TEST(PhonesEvents, ShownStatsMoveWhatTheSessionHandled) {
  Sessions s;
  s.play(kPhone, 1, ev::Opened{});
  s.play(kPhone, 1, ev::Stats{stats_with(500, 2000)});
  // 37 items are handled, so 2000 to copy becomes 1963. The 30 stored and 5 already there raise
  // stored from 500 to 535; the 2 not kept leave the first number without raising the second.
  s.play(kPhone, 1, counts(30, 5, 2));
  std::optional<nlohmann::json> shown;
  // The last progress event wins, as it holds the newest numbers.
  for (const auto& e : s.events()) {
    if (e->type == "backup.progress") shown = e->data["stats"];
  }
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, (nlohmann::json{{"stored", 535}, {"to_copy", 1963}}));
  auto live = s.phones.get(kPhone).shown_stats();
  ASSERT_TRUE(live);
  EXPECT_EQ(live->to_copy, 1963u);
  EXPECT_EQ(live->stored, 535u);
  EXPECT_EQ(live->not_kept, 2u);
  // The report itself is unchanged until the session ends.
  EXPECT_EQ(s.phones.get(kPhone).stats->to_copy, 2000u);

  // Stats of another session are not moved by this one's progress.
  s.play(kPhone, 2, ev::Opened{});
  // The stats now belong to session 2. Session 1's progress must go out without them, or its
  // counts would be taken off the wrong report.
  s.play(kPhone, 2, ev::Stats{stats_with(500, 2000)});
  // Past the 250 ms gap, so the next progress is published at once and the loop has an event to
  // look at.
  s.wait(300ms);
  s.play(kPhone, 1, counts(31, 5, 2));
  for (const auto& e : s.events()) {
    if (e->type == "backup.progress") {
      EXPECT_FALSE(e->data.contains("stats"));
    }
  }
}

TEST(PhonesEvents, StatsArrivingMidSessionGoOutWithTheNextProgress) {
  Sessions s;
  s.play(kPhone, 1, ev::Opened{});
  s.play(kPhone, 1, counts(3));
  s.events();
  s.wait(300ms);
  // No new counts are needed: the last progress goes out again, now with stats moved by its three
  // photos, 10 + 3 stored and 20 - 3 to copy.
  s.play(kPhone, 1, ev::Stats{stats_with(10, 20)});
  auto after_stats = s.events();
  ASSERT_EQ(Sessions::types(after_stats), (Types{"backup.progress"}));
  EXPECT_EQ(after_stats[0]->data["stats"], (nlohmann::json{{"stored", 13}, {"to_copy", 17}}));
}

TEST(PhonesEvents, AFailedCloseLeavesTheLastBackupAsItWas) {
  Sessions s;
  s.play(kPhone, 1, ev::Opened{});
  s.play(kPhone, 1, closed(0));
  const auto first_backup = s.phones.get(kPhone).last_backup_ms;
  ASSERT_EQ(first_backup, s.now_ms());
  s.events();

  // Sets the clock apart from the first backup, so a last backup time that moved by mistake would
  // show.
  s.wait(1h);
  s.play(kPhone, 2, ev::Opened{});
  // Three items are still to copy and two failed. The finish event therefore repeats the earlier
  // backup time instead of the current one.
  s.play(kPhone, 2, closed(3, 5, 0, 2));
  auto closing = s.events();
  ASSERT_EQ(Sessions::types(closing),
            (Types{"device.online", "backup.started", "backup.finished", "device.offline"}));
  EXPECT_EQ(closing[2]->data["failed"], 2);
  EXPECT_EQ(closing[2]->data["last_backup_ms"], *first_backup);
  EXPECT_EQ(s.phones.get(kPhone).last_backup_ms, first_backup);

  // Without the count still to copy the session did not end complete.
  s.play(kPhone, 3, ev::Opened{});
  s.play(kPhone, 3, closed(std::nullopt, 5));
  EXPECT_EQ(s.phones.get(kPhone).last_backup_ms, first_backup);
}

TEST(PhonesEvents, UnknownPhonesAndSessionsAreTakenAsTheyCome) {
  Sessions s;
  // Progress of a session never opened: no elapsed time, no estimate.
  ev::Progress p = counts(1);
  p.expected_bytes = 1000;
  p.done_bytes = 10;
  // Ten seconds and known byte counts would be enough for an estimate, so its absence below comes
  // from the unknown opening time alone.
  s.wait(10s);
  s.play(kPhone, 4, p);
  auto progress = s.events();
  ASSERT_EQ(Sessions::types(progress), (Types{"backup.progress", "photos.added"}));
  EXPECT_FALSE(progress[0]->data.contains("eta_s"));

  // A close of a session never opened.
  const DeviceId stranger = device(9);
  // The close alone brings no "photos.added", although it reports one stored photo.
  s.play(stranger, 99, closed(std::nullopt, 1));
  EXPECT_EQ(Sessions::types(s.events()), (Types{"backup.finished", "device.offline"}));
  // The count is unsigned: a close without an open has to leave it at zero, not wrap round to a
  // huge number that reads as sending.
  EXPECT_EQ(s.phones.get(stranger).open_sessions, 0u);
  EXPECT_FALSE(s.phones.any_sending());
}

TEST(PhonesEvents, CountsThatGoBackwardsAddNothing) {
  Sessions s;
  s.play(kPhone, 1, ev::Opened{});
  s.play(kPhone, 1, counts(10));
  // Longer than the one-second gap, so a wrong announcement for the lower count would not be held
  // back by the pacing.
  s.wait(2s);
  s.play(kPhone, 1, counts(4));
  s.wait(2s);
  for (const auto& e : s.events()) {
    if (e->type == "photos.added") {
      EXPECT_EQ(e->data["count"], 10);
    }
  }
  // A new session counts from its own start.
  s.play(kPhone, 2, ev::Opened{});
  // The four are new although session 1 had reached ten, because each session is measured against
  // its own earlier counts.
  s.play(kPhone, 2, counts(4));
  bool added = false;
  for (const auto& e : s.events()) {
    if (e->type == "photos.added") {
      added = true;
      EXPECT_EQ(e->data["count"], 4);
    }
  }
  EXPECT_TRUE(added);
}

TEST(PhonesEvents, EstimateNeedsAWholeSecond) {
  Sessions s;
  s.play(kPhone, 1, ev::Opened{});
  ev::Progress p;
  p.expected_bytes = 400;
  p.done_bytes = 100;
  s.wait(999ms);
  s.play(kPhone, 1, p);
  auto early = s.events();
  ASSERT_FALSE(early.empty());
  EXPECT_FALSE(early.back()->data.contains("eta_s"));
  // Brings the elapsed time to exactly 10 s. With 100 of 400 bytes done, the other 300 take three
  // times as long, 30 s.
  s.wait(10s - 999ms);
  s.play(kPhone, 1, p);
  auto later = s.events();
  ASSERT_FALSE(later.empty());
  EXPECT_EQ(later.back()->data["eta_s"], 30);
}

TEST(PhonesEvents, ClosingUpdatesTheReport) {
  Sessions s;
  // A fixed library count of 77, so that changes to `kept` below can be traced.
  auto kept = std::make_shared<const std::function<std::optional<std::uint64_t>(const DeviceId&)>>(
      [](const DeviceId&) -> std::optional<std::uint64_t> { return 77; });
  s.phones.load(
      ReportsHome{"/nonexistent/phone-reports.cbor", qor_files::SafeFs::make(s.clock), kept});

  // Complete: the phone's own count still to copy, and the library's count.
  s.play(kPhone, 1, ev::Opened{});
  s.play(kPhone, 1, ev::Stats{stats_with(100, 50)});
  // Stored becomes 100 + 30 + 5 = 135; the five not kept are listed apart. The 10 still to copy
  // agrees with 50 less the 40 handled.
  s.play(kPhone, 1, closed(10, 30, 5, 0, 5));
  PhoneLive l = s.phones.get(kPhone);
  ASSERT_TRUE(l.stats);
  EXPECT_EQ(l.stats->to_copy, 10u);
  EXPECT_EQ(l.stats->stored, 135u);
  EXPECT_EQ(l.stats->not_kept, 5u);
  EXPECT_EQ(l.kept, 77u);

  // Cut short: what the session handled, and the kept count carried on.
  s.play(kPhone, 2, ev::Opened{});
  s.play(kPhone, 2, ev::Stats{stats_with(100, 50)});
  // 20 stored and 4 already there leave 50 - 24 = 26 to copy; the failed one stays among them.
  // Only newly stored photos raise the kept count, so 77 becomes 97.
  s.play(kPhone, 2, closed(std::nullopt, 20, 4, 1));
  l = s.phones.get(kPhone);
  EXPECT_EQ(l.stats->to_copy, 26u);
  EXPECT_EQ(l.stats->stored, 124u);
  EXPECT_FALSE(l.stats->not_kept);
  EXPECT_EQ(l.kept, 97u);

  // Counts near 2^64 saturate.
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  s.play(kPhone, 3, ev::Opened{});
  s.play(kPhone, 3, ev::Stats{stats_with(kMax - 1, 5)});
  // Only five items were left, so no more than five can move: to copy stops at zero and kept is 77
  // + 5 = 82. The base is the library's 77 again, not the earlier 97.
  s.play(kPhone, 3, closed(std::nullopt, kMax, kMax));
  l = s.phones.get(kPhone);
  EXPECT_EQ(l.stats->to_copy, 0u);
  EXPECT_EQ(l.stats->stored, kMax);
  EXPECT_EQ(l.kept, 82u);
}

}  // namespace
}  // namespace phones_test
