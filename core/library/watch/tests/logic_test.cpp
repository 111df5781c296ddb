/*
 * These tests drive the watch logic by hand with made-up instants, so no thread, kernel event or
 * real waiting is involved. Changes go in through event, watch_error and renames_waiting, and poll
 * hands back the actions due at the given time. The outcome of an action goes back through ran,
 * which plans the rechecks that later polls return. State lives in the logic between calls, so the
 * order of calls and their times decide each result.
 */
#include "qor/library/watch/logic.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "print.hpp"
#include "qor/testkit/log_capture.hpp"
#include "times.hpp"

namespace qor_library::watch {
namespace {

using testing::at_ms;
using testing::at_s;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::wall_at_ms;

// Both texts must equal the logged messages, as lines are looked up by message. A check that no
// such line exists would also pass on a wrong text; the checks that expect exactly one line guard
// against that.
constexpr const char* kLeft =
    "files are left for the next scan: still being written, or held by another program";
constexpr const char* kSettled = "files that were left for the next scan are settled or given up";

// A logic whose first rescan is done, polled as the thread would.
struct Driven {
  WatchLogic logic;
  // Without a recorded rescan the first poll would ask for a Rescan with reason First, which would
  // also take the pending paths these tests look for.
  Driven() { logic.schedule.last_rescan = at_s(0); }
  // Both clocks get the same offset, so the wall clock never runs ahead of the monotonic one and
  // looks like a suspend.
  std::vector<Action> poll_ms(std::uint64_t ms) { return logic.poll(at_ms(ms), wall_at_ms(ms)); }
};

TEST(WatchLogic, ABurstOfCopiesIsOneScanThreeSecondsAfterTheLastEvent) {
  Driven d;
  Paths all;
  // 500 files over 20 s, polled after each event, as the thread does.
  for (int i = 0; i < 500; ++i) {
    const std::uint64_t ms = 1000 + static_cast<std::uint64_t>(i) * 40;
    // Names count down from 0499 to 0000, so the events arrive in reverse order and the sorted
    // comparison below shows that the scan lists its paths in order.
    const std::filesystem::path p = fmt::format("Anna/2024/img_{:04}.jpg", 499 - i);
    all.push_back(p);
    d.logic.event({p}, false, at_ms(ms));
    ASSERT_THAT(d.poll_ms(ms), IsEmpty()) << i;
  }
  // The last event is at 20,960 ms, so the scan is due at 23,960. The 30 s limit, counted from the
  // first event at 1000, would only strike at 31,000 and plays no part here.
  const std::uint64_t last = 1000 + 499 * 40;
  EXPECT_THAT(d.poll_ms(last + 2999), IsEmpty());
  std::sort(all.begin(), all.end());
  EXPECT_THAT(d.poll_ms(last + 3000), ElementsAre(Action(Scan{all})));
  EXPECT_THAT(d.poll_ms(last + 10'000), IsEmpty());
  // Both instants must be cleared with the paths, or the next burst would be measured from this
  // one.
  EXPECT_FALSE(d.logic.first_pending_at);
  EXPECT_FALSE(d.logic.last_event_at);
}

TEST(WatchLogic, AHundredThousandCopiedFilesAreOneScan) {
  Driven d;
  for (int i = 0; i < 100'000; ++i) {
    d.logic.event({fmt::format("Anna/copy/{:06}.jpg", i)}, false,
                  at_ms(1000 + static_cast<std::uint64_t>(i) / 10));
  }
  // Ten events share each millisecond, the last at 10,999, so at 11,000 the burst has been quiet
  // for just 1 ms and at 14,000 for 3001 ms.
  ASSERT_THAT(d.poll_ms(11'000), IsEmpty());
  const auto actions = d.poll_ms(14'000);
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(std::get<Scan>(actions[0]).paths.size(), 100'000u);
  EXPECT_THAT(d.logic.pending, IsEmpty());
}

TEST(WatchLogic, ContinuousCopyingIsAScanEveryThirtySeconds) {
  Driven d;
  std::vector<std::uint64_t> scan_times;
  std::size_t files = 0;
  // A file every 200 ms for a minute and more.
  for (std::uint64_t ms = 1000; ms < 66'000; ms += 200) {
    // The event goes in before the poll of the same instant, so the file of 31,000 is part of the
    // scan at 31,000. The next wait starts at 31,200 and ends at 61,200.
    d.logic.event({fmt::format("Ben/trip/{}.jpg", ms)}, false, at_ms(ms));
    for (const auto& a : d.poll_ms(ms)) {
      scan_times.push_back(ms);
      files += std::get<Scan>(a).paths.size();
    }
  }
  // Each scan restarts the 30 s from the next event.
  EXPECT_THAT(scan_times, ElementsAre(31'000, 61'200));
  // The rest goes once the copy stops.
  for (const auto& a : d.poll_ms(65'800 + 3000)) files += std::get<Scan>(a).paths.size();
  // Files from 1000 to 65,800 in steps of 200 make 325: 151 in each of the two scans and 23 in the
  // last, so none is lost or scanned twice.
  EXPECT_EQ(files, 325u);
}

TEST(WatchLogic, HiddenFolderAndTheRootItselfAreNoPendingPaths) {
  Driven d;
  d.logic.event({".qor", ".qor/index.sqlite", "", ".qor/previews/320/ab.jpg"}, false, at_s(1));
  EXPECT_THAT(d.logic.pending, IsEmpty());
  // A folder merely named like it further down is a person's business.
  d.logic.event({"Anna/.qor"}, false, at_s(1));
  EXPECT_THAT(d.logic.pending, ElementsAre("Anna/.qor"));
}

TEST(WatchLogic, HiddenFolderRemovalComesFirstAtTheNextPoll) {
  Driven d;
  d.logic.event({"Anna/a.jpg"}, true, at_s(1));
  // The path of 1 s falls due at 4 s, so both actions are ready in one poll and their order can be
  // checked. The poll itself clears both, as the next one is empty without any call to ran.
  const auto actions = d.poll_ms(4000);
  EXPECT_THAT(actions, ElementsAre(Action(HiddenFolderGone{}), Action(Scan{{"Anna/a.jpg"}})));
  EXPECT_THAT(d.poll_ms(5000), IsEmpty());
}

TEST(WatchLogic, ABusyFileIsRecheckedWithGrowingDelaysThenGivenUp) {
  auto& log = qor_testkit::LogCapture::get();
  // The log capture is shared between tests, so lines from earlier ones would spoil the counts.
  log.clear();
  Driven d;
  const Action first = Scan{{"Anna/big.mov"}};
  d.logic.ran(first, {.deferred = {"Anna/big.mov"}, .ran = true}, at_s(10));
  ASSERT_EQ(log.with_message(kLeft).size(), 1u);
  EXPECT_EQ(log.with_message(kLeft)[0].fields.at("waiting"), "1");

  std::vector<std::uint64_t> delays;
  std::uint64_t since = 10'000;
  std::size_t gave_up = 0;
  // Polls every 100 ms, the file still busy at every recheck.
  for (std::uint64_t ms = since; ms < since + 600'000 && gave_up == 0; ms += 100) {
    for (const auto& a : d.poll_ms(ms)) {
      ASSERT_EQ(a, first);
      delays.push_back((ms - since) / 1000);
      since = ms;
      gave_up = d.logic.ran(a, {.deferred = {"Anna/big.mov"}, .ran = true}, at_ms(ms)).gave_up;
    }
  }
  // The wait doubles from 4 s and is capped at 60 s, where 64 would follow 32. The file is given
  // up when the eighth recheck still finds it busy.
  EXPECT_THAT(delays, ElementsAre(4, 8, 16, 32, 60, 60, 60, 60));
  EXPECT_EQ(gave_up, 1u);
  EXPECT_THAT(d.logic.unsettled, IsEmpty());
  const auto settled = log.with_message(kSettled);
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].fields.at("gave_up"), "1");
  EXPECT_EQ(settled[0].fields.at("waiting"), "0");
  // Given up means no more rechecks.
  EXPECT_THAT(d.poll_ms(since + 120'000), IsEmpty());
  // The poll above comes exactly 120 s after the previous one; a longer gap would count as a wake
  // and bring a Rescan.
  EXPECT_THAT(d.logic.rechecks, IsEmpty());
}

TEST(WatchLogic, AFileThatSettlesIsForgottenWithOneLogLine) {
  auto& log = qor_testkit::LogCapture::get();
  log.clear();
  Driven d;
  d.logic.ran(Scan{{"Anna"}}, {.deferred = {"Anna/a.jpg", "Anna/b.jpg"}, .ran = true}, at_s(10));
  ASSERT_THAT(d.poll_ms(14'000), ElementsAre(Action(Scan{{"Anna/a.jpg", "Anna/b.jpg"}})));
  // b settles, a does not: no line yet.
  d.logic.ran(Scan{{"Anna/a.jpg", "Anna/b.jpg"}}, {.deferred = {"Anna/a.jpg"}, .ran = true},
              at_s(14));
  EXPECT_THAT(log.with_message(kSettled), IsEmpty());
  ASSERT_THAT(d.poll_ms(22'000), ElementsAre(Action(Scan{{"Anna/a.jpg"}})));
  // The second deferral of a was at 14 s, hence the recheck at 22 s. This scan covers a and no
  // longer lists it as deferred, which is what settles it.
  d.logic.ran(Scan{{"Anna/a.jpg"}}, {.ran = true}, at_s(22));
  const auto settled = log.with_message(kSettled);
  ASSERT_EQ(settled.size(), 1u);
  EXPECT_EQ(settled[0].fields.at("waiting"), "0");
  EXPECT_EQ(settled[0].fields.at("gave_up"), "0");
  EXPECT_THAT(d.logic.unsettled, IsEmpty());
}

TEST(WatchLogic, AScanThatDidNotRunReschedulesWithoutCountingARecheck) {
  Driven d;
  d.logic.ran(Scan{{"Anna/a.jpg"}}, {.deferred = {"Anna/a.jpg"}, .ran = true}, at_s(10));
  ASSERT_THAT(d.poll_ms(14'000), ElementsAre(Action(Scan{{"Anna/a.jpg"}})));
  // The library was busy, or the scan failed.
  d.logic.ran(Scan{{"Anna/a.jpg"}}, {}, at_s(14));
  // An outcome with ran unset says nothing about the file, so its count stays at 1 and the same 4
  // s wait starts again from 14 s.
  EXPECT_EQ(d.logic.unsettled.at("Anna/a.jpg"), 1u);
  EXPECT_THAT(d.poll_ms(17'900), IsEmpty());
  ASSERT_THAT(d.poll_ms(18'000), ElementsAre(Action(Scan{{"Anna/a.jpg"}})));
  d.logic.ran(Scan{{"Anna/a.jpg"}}, {.deferred = {"Anna/a.jpg"}, .ran = true}, at_s(18));
  // The second recheck waits 8 s: the skipped scan did not count.
  EXPECT_THAT(d.poll_ms(25'900), IsEmpty());
  EXPECT_THAT(d.poll_ms(26'000), ElementsAre(Action(Scan{{"Anna/a.jpg"}})));
}

TEST(WatchLogic, UnsettledFilesOutsideAScanScopeStay) {
  WatchLogic l;
  // The number beside each path is its count of deferrals so far. The map is filled directly to
  // test the scope rule apart from polling.
  l.unsettled = {{"Anna/a.jpg", 2}, {"Annabel/b.jpg", 1}, {"Ben/c.jpg", 3}};
  // "Anna" covers Anna/a.jpg, not Annabel/b.jpg: components, not text.
  EXPECT_EQ(l.unsettled_left(Paths{"Anna"}, {}, at_s(1)), 0u);
  EXPECT_THAT(l.unsettled,
              ElementsAre(std::pair<const std::filesystem::path, unsigned>("Annabel/b.jpg", 1),
                          std::pair<const std::filesystem::path, unsigned>("Ben/c.jpg", 3)));
  // The whole library covers everything.
  l.unsettled_left(std::nullopt, {}, at_s(1));
  EXPECT_THAT(l.unsettled, IsEmpty());
}

TEST(WatchLogic, GoneFilesAreLookedAtAgainAfterTheMissingDelay) {
  Driven d;
  // A setting of 60 s gives a delay of 61 s, so files found gone at 10 s are due at 71 s, both in
  // one scan.
  d.logic.missing_delay = WatchLogic::missing_delay_for(60);
  d.logic.ran(Scan{{"Anna"}}, {.gone = {"Anna/x.jpg", "Anna/y.jpg"}, .ran = true}, at_s(10));
  for (std::uint64_t ms = 10'000; ms < 70'999; ms += 1000)
    ASSERT_THAT(d.poll_ms(ms), IsEmpty()) << ms;
  EXPECT_THAT(d.poll_ms(70'999), IsEmpty());
  EXPECT_THAT(d.poll_ms(71'000), ElementsAre(Action(Scan{{"Anna/x.jpg", "Anna/y.jpg"}})));
}

TEST(WatchLogic, MissingDelayIsTheSettingPlusOneSecondSaturating) {
  EXPECT_EQ(WatchLogic::missing_delay_for(600), std::chrono::seconds(601));
  EXPECT_EQ(WatchLogic::missing_delay_for(0), std::chrono::seconds(1));
  EXPECT_EQ(WatchLogic::missing_delay_for(~std::uint64_t{0}), std::chrono::nanoseconds::max());
  // Such a look is planned, never due: no wrap brings it back early.
  Driven d;
  d.logic.missing_delay = WatchLogic::missing_delay_for(~std::uint64_t{0});
  d.logic.ran(Scan{{"a"}}, {.gone = {"a/x"}, .ran = true}, at_s(1));
  // The largest delay is about 292 years, far beyond this bound of a billion seconds. Had the sum
  // wrapped, the due time would be early and the check would fail.
  EXPECT_GT(d.logic.rechecks.at(0).first, at_s(1'000'000'000));
}

TEST(WatchLogic, AWatchErrorDropsPendingAndDueRechecksForOneRequestedRescan) {
  Driven d;
  d.logic.ran(Scan{{"Anna/a.jpg"}}, {.deferred = {"Anna/a.jpg"}, .ran = true},
              at_s(1));  // due at 5 s
  d.logic.ran(Scan{{"Ben/b.jpg"}}, {.deferred = {"Ben/b.jpg"}, .ran = true},
              at_s(10));  // due at 14 s
  d.logic.event({"Anna/new.jpg"}, false, at_s(5));
  // At 6 s the recheck due at 5 s has not been polled yet, so the rescan stands in for it and for
  // the pending path. The rescan comes at once, without the 3 s of quiet.
  d.logic.watch_error(at_s(6));
  EXPECT_THAT(d.poll_ms(6000), ElementsAre(Action(Rescan{RescanReason::Requested})));
  EXPECT_THAT(d.logic.pending, IsEmpty());
  EXPECT_FALSE(d.logic.first_pending_at);
  // The recheck not yet due stays.
  ASSERT_EQ(d.logic.rechecks.size(), 1u);
  EXPECT_THAT(d.logic.rechecks[0].second, ElementsAre("Ben/b.jpg"));
  EXPECT_THAT(d.poll_ms(14'000), ElementsAre(Action(Scan{{"Ben/b.jpg"}})));
}

TEST(WatchLogic, AScheduledRescanAlsoTakesThePendingPaths) {
  WatchLogic l;  // no rescan yet: the first poll asks for the first
  l.event({"Anna/a.jpg"}, false, at_s(0));
  EXPECT_THAT(l.poll(at_s(0), wall_at_ms(0)), ElementsAre(Action(Rescan{RescanReason::First})));
  EXPECT_THAT(l.pending, IsEmpty());
  l.ran(Rescan{RescanReason::First}, {.ran = true}, at_s(100));
  // The time recorded is the one given to ran, when the rescan ended, not the poll at 0 s that
  // asked for it.
  EXPECT_EQ(l.schedule.last_rescan, at_s(100));
  EXPECT_THAT(l.poll(at_s(101), wall_at_ms(101'000)), IsEmpty());
}

TEST(WatchLogic, WaitingRenamesAreRetriedEveryThirtySeconds) {
  Driven d;
  std::vector<std::uint64_t> retries;
  for (std::uint64_t ms = 1000; ms <= 100'000; ms += 500) {
    // The wait is reported before each poll, as the 30 s count from that report. After the retry
    // at 31,000 it is seen again at 31,500, giving 61,500; a third would be due at 92,000, but
    // nothing waits from 80,000 on.
    d.logic.renames_waiting(ms < 80'000, at_ms(ms));
    for (const auto& a : d.poll_ms(ms)) {
      ASSERT_EQ(a, Action(RetryRenames{}));
      retries.push_back(ms);
      d.logic.ran(a, {}, at_ms(ms));
    }
  }
  // Due 30 s after the wait was first seen, again 30 s after each retry
  // (seen at the next turn); none once nothing waits.
  EXPECT_THAT(retries, ElementsAre(31'000, 61'500));
}

}  // namespace
}  // namespace qor_library::watch
