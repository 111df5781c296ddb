// The Photo home's registry fed by serving-session events: contacts and
// their events, the throttled copy progress and its total, closes, the
// offline checks on the test clock and the mass-change flag.

#include "home_fixture.hpp"

namespace computer_mirror_test {
namespace {

TEST(MirrorRegistry, OpenOfAMirrorOrViewerCountsAndTellsOthersChangeNothing) {
  Home h;
  h.watch();
  h.open(h.mirror);
  // entry gives a snapshot: later opens do not show in e, so the test asks again whenever it needs
  // new counts.
  auto e = h.mirrors.entry(h.mirror);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->sessions, 1u);
  EXPECT_EQ(e->last_seen_ms, h.now());
  EXPECT_TRUE(e->seen_this_run);
  EXPECT_EQ(h.events(), Events{changed(h.mirror)});

  // The viewer counts on scope 3 and is told as a contact, where the Mirror's open is told as a
  // change. Below, the viewer on scope 1 and the Mirror on scope 3 count for nothing.
  h.open(h.viewer, 3);
  EXPECT_EQ(h.mirrors.entry(h.viewer)->sessions, 1u);
  EXPECT_EQ(h.events(), Events{contact(h.viewer)});
  h.open(h.viewer, 4);
  EXPECT_EQ(h.mirrors.entry(h.viewer)->sessions, 2u);
  EXPECT_EQ(h.events(), Events{contact(h.viewer)});

  // A phone, a device of another role for the scope, a stranger, other
  // scopes: nothing.
  const std::pair<DeviceId, std::uint64_t> ignored[] = {
      {h.phone, 1},      {h.phone, 3},  {h.viewer, 1}, {h.mirror, 3},
      {device(0x77), 1}, {h.mirror, 2}, {h.mirror, 5}};
  // No pair may leave a trace: neither an event, nor a new entry, nor a higher session count on
  // the entries that exist.
  for (const auto& [peer, scope] : ignored) h.open(peer, scope);
  EXPECT_EQ(h.events(), Events{});
  EXPECT_FALSE(h.mirrors.entry(h.phone));
  EXPECT_FALSE(h.mirrors.entry(device(0x77)));
  EXPECT_EQ(h.mirrors.entry(h.mirror)->sessions, 1u);
  EXPECT_EQ(h.mirrors.entry(h.viewer)->sessions, 2u);
  // Every event went on to the next observer.
  EXPECT_EQ(h.handed_on->size(), 3u + std::size(ignored));
}

TEST(MirrorRegistry, ProgressIsThrottledUnlessTheCopyIsDone) {
  Home h;
  h.watch();
  h.open(h.mirror);
  (void)h.events();

  // The counters are bytes listed, asked and copied.
  h.progress(h.mirror, counters(1000, 1000, 100));
  // The copy starts: the page reads the Mirror again, and sees progress.
  EXPECT_EQ(h.events(), (Events{changed(h.mirror), progress_ev(h.mirror, 100, 1000)}));
  h.wait(500ms);
  h.progress(h.mirror, counters(1000, 1000, 200));
  EXPECT_EQ(h.events(), Events{});
  // 999 ms after the last event sent, one short of the second that must lie between two of them.
  h.wait(499ms);
  h.progress(h.mirror, counters(1000, 1000, 300));
  EXPECT_EQ(h.events(), Events{});
  // Copied has reached the total of 1000, so this one goes out at once although the second is not
  // over. Without the exception the page could stay at 100 of 1000.
  h.progress(h.mirror, counters(1000, 1000, 1000));
  EXPECT_EQ(h.events(), Events{progress_ev(h.mirror, 1000, 1000)});
  h.wait(1000ms);
  // The total follows a longer listing: 2000 bytes are listed now, so 1100 copied is not the end.
  h.progress(h.mirror, counters(2000, 2000, 1100));
  EXPECT_EQ(h.events(), Events{progress_ev(h.mirror, 1100, 2000)});

  // Nothing asked yet, or no entry: no change.
  h.wait(5s);
  // The wait has already lifted the throttle, so silence here comes from the input itself: asked
  // is 0 in the first call, and the other two devices have no entry.
  h.progress(h.mirror, counters(3000, 0, 0, 0));
  h.progress(device(0x77), counters(10, 10, 1));
  h.progress(h.viewer, counters(10, 10, 1));
  EXPECT_EQ(h.events(), Events{});
  // Still the 2000 of the last accepted counters. The refused 3000 was not stored either.
  EXPECT_EQ(h.mirrors.entry(h.mirror)->progress->listed_bytes, 2000u);
}

TEST(MirrorRegistry, TotalIsBoundedByWhatTheRecordSaysTheMirrorLacks) {
  struct Case {
    const char* what;
    bool status;
    std::optional<std::uint64_t> library;
    std::uint64_t listed, asked;
    std::uint64_t total;
  };
  // The lack is the library's bytes less the 100 in the status, and the total is the smaller of
  // listed and lack, but at least asked. Row one: 1000 - 100 = 900, below 5000 and above 300, so
  // 900. Without a status or library totals there is no lack and listed stands. In the last row 50
  // - 100 counts as 0 instead of wrapping around, so asked decides.
  const Case cases[] = {
      {"status and library", true, 1000, 5000, 300, 900},
      {"asked above the lack", true, 1000, 5000, 950, 950},
      {"listed below the lack", true, 1000, 600, 300, 600},
      {"no status", false, 1000, 5000, 300, 5000},
      {"no library totals", true, std::nullopt, 5000, 300, 5000},
      {"status above the library", true, 50, 5000, 300, 300},
  };
  for (const auto& c : cases) {
    Home h;
    if (c.status) h.record_status(86, 5, 100);
    h.library_bytes = c.library;
    h.watch();
    h.open(h.mirror);
    h.progress(h.mirror, counters(c.listed, c.asked, 10));
    const auto ev = h.events();
    // One change from the open, one from the start of the copy, then the progress, hence index 2.
    ASSERT_EQ(ev.size(), 3u) << c.what;
    EXPECT_EQ(ev[2], progress_ev(h.mirror, 10, c.total)) << c.what;
    EXPECT_EQ(h.mirrors.live_view(h.mirror, h.now()).total_bytes, c.total) << c.what;
    // The lack is fixed when tracking starts; the library growing later
    // changes nothing.
    if (c.library) h.library_bytes = *c.library + 10'000;
    // Long enough to get past the throttle. Were the lack worked out again, row one would now give
    // min(5000, 10900) = 5000 instead of 900.
    h.wait(2s);
    h.progress(h.mirror, counters(c.listed, c.asked, 20));
    EXPECT_EQ(h.events(), Events{progress_ev(h.mirror, 20, c.total)}) << c.what;
  }
}

TEST(MirrorRegistry, TheLastOfTwoSessionsEndsTheCopy) {
  Home h;
  h.watch();
  h.open(h.mirror);
  h.open(h.mirror);
  // Nothing is recorded for this Mirror, so the total is the 1000 listed and not the 800 asked.
  h.progress(h.mirror, counters(1000, 800, 300));
  (void)h.events();

  h.wait(100ms);
  h.close(h.mirror);
  // The other session may still be copying, so the first close keeps the progress and sends no
  // last one.
  EXPECT_EQ(h.events(), Events{changed(h.mirror)});
  auto e = h.mirrors.entry(h.mirror);
  EXPECT_EQ(e->sessions, 1u);
  EXPECT_TRUE(e->progress);

  h.wait(100ms);
  // Only 200 ms after the last progress event, yet the final figures go out once more, ahead of
  // the change.
  h.close(h.mirror);
  // Within the throttle all the same.
  EXPECT_EQ(h.events(), (Events{progress_ev(h.mirror, 300, 1000), changed(h.mirror)}));
  e = h.mirrors.entry(h.mirror);
  EXPECT_EQ(e->sessions, 0u);
  EXPECT_FALSE(e->progress);
  // With the total and the throttle time gone too, the next copy has nothing left over to start
  // from.
  EXPECT_FALSE(e->expected_bytes);
  EXPECT_FALSE(e->last_progress_ms);
  EXPECT_EQ(e->last_seen_ms, h.now());

  // A close without an open never counts below zero.
  h.close(h.mirror);
  EXPECT_EQ(h.mirrors.entry(h.mirror)->sessions, 0u);
  EXPECT_EQ(h.events(), Events{changed(h.mirror)});
  // The Mirror above has an entry, so even its extra close is told. These two have none, and a
  // close must not create one.
  h.close(h.viewer, 3);
  h.close(device(0x77));
  EXPECT_EQ(h.events(), Events{});
  EXPECT_FALSE(h.mirrors.entry(h.viewer));
}

TEST(MirrorRegistry, AMirrorIsOnlineFor660SecondsAfterItsLastClose) {
  Home h;
  h.watch();
  h.open(h.mirror);
  h.close(h.mirror);
  const std::uint64_t closed = h.now();
  (void)h.events();

  // The limit itself still counts as online; one millisecond later the Mirror is off. off_since_ms
  // is the last contact, not the moment the limit ran out.
  EXPECT_EQ(h.mirrors.live_view(h.mirror, closed + kOffAfterMs).online, true);
  const SeenView off = h.mirrors.live_view(h.mirror, closed + kOffAfterMs + 1);
  EXPECT_EQ(off.online, false);
  EXPECT_EQ(off.off_since_ms, closed);

  // The check comes due 661 s after the close, a second past the limit: 660 s and 999 ms are
  // silent, the next millisecond tells. It tells once, so the following hour brings nothing.
  h.wait(660s);
  EXPECT_EQ(h.events(), Events{});
  h.wait(999ms);
  EXPECT_EQ(h.events(), Events{});
  h.wait(1ms);
  EXPECT_EQ(h.events(), Events{changed(h.mirror)});
  h.wait(1h);
  EXPECT_EQ(h.events(), Events{});
}

TEST(MirrorRegistry, ContactAgainCancelsTheEarlierOfflineCheck) {
  Home h;
  h.watch();
  h.open(h.mirror);
  h.close(h.mirror);
  h.wait(100s);
  h.open(h.mirror);
  (void)h.events();
  // The first check comes due while a session is open, then once closed
  // the contact is newer than the first check's.
  h.wait(600s);
  h.close(h.mirror);
  EXPECT_EQ(h.events(), Events{changed(h.mirror)});
  h.wait(661s - 1ms);
  EXPECT_EQ(h.events(), Events{});
  h.wait(1ms);
  EXPECT_EQ(h.events(), Events{changed(h.mirror)});
}

TEST(MirrorRegistry, AViewersCloseTellsContactAndLaterItsEnd) {
  Home h;
  h.watch();
  h.open(h.viewer, 3);
  h.wait(5s);
  h.close(h.viewer, 3);
  // A viewer's open and close are both told as contacts, and so is its going off below; the page
  // hears no change for it.
  EXPECT_EQ(h.events(), (Events{contact(h.viewer), contact(h.viewer)}));
  // The close counts as contact too, so last seen moves on by the 5 s the session lasted.
  EXPECT_EQ(h.mirrors.last_seen(h.viewer), h.now());
  EXPECT_EQ(h.mirrors.entry(h.viewer)->sessions, 0u);
  h.wait(661s);
  EXPECT_EQ(h.events(), Events{contact(h.viewer)});
}

TEST(MirrorRegistry, GuardPauseShowsWhileOnlineAndClearsOnNextProgress) {
  Home h;
  h.watch();
  // With a completed copy on record the item has a state to fall back on once the pause no longer
  // shows.
  h.record_status(h.now(), 5, 100);
  h.open(h.mirror);
  (void)h.events();

  // The flags say whether the pass completed and whether the mass-change guard stopped it.
  h.pass_end(h.mirror, false, true);
  EXPECT_EQ(h.events(), Events{changed(h.mirror)});
  EXPECT_TRUE(h.mirrors.entry(h.mirror)->paused_by_guard);
  // The same again changes nothing; an incomplete pass keeps it.
  h.pass_end(h.mirror, false, true);
  // Neither completed nor stopped by the guard: this says nothing about the pause, so the flag
  // stays as it was.
  h.pass_end(h.mirror, false, false);
  EXPECT_EQ(h.events(), Events{});
  // Not a Mirror: nothing.
  h.pass_end(h.viewer, true, false);
  EXPECT_EQ(h.events(), Events{});

  const auto status = recorded_status(h.record, h.mirror);
  // The item and the live view inside it are judged at the same moment, so the test can look ahead
  // without moving the clock.
  auto item = [&](std::uint64_t at) {
    return mirror_item(h.mirror, "M", status, at, 14, h.mirrors.live_view(h.mirror, at), 1000);
  };
  EXPECT_EQ(item(h.now())["state"], "paused_by_guard");
  h.close(h.mirror);
  const std::uint64_t closed = h.now();
  EXPECT_EQ(item(closed + kOffAfterMs)["state"], "paused_by_guard");
  // The pause shows just as long as the Mirror counts as online. One millisecond past the limit
  // the recorded status speaks again.
  EXPECT_EQ(item(closed + kOffAfterMs + 1)["state"], "up_to_date");
  EXPECT_EQ(item(closed + kOffAfterMs + 1)["online"], false);
  (void)h.events();

  h.open(h.mirror);
  (void)h.events();
  h.progress(h.mirror, counters(10, 10, 1));
  // The copy starting and the pause ending are told in a single change.
  EXPECT_EQ(h.events(), (Events{changed(h.mirror), progress_ev(h.mirror, 1, 10)}));
  EXPECT_FALSE(h.mirrors.entry(h.mirror)->paused_by_guard);

  // A completed pass clears a flag set again.
  h.pass_end(h.mirror, false, true);
  h.pass_end(h.mirror, true, false);
  EXPECT_EQ(h.events(), (Events{changed(h.mirror), changed(h.mirror)}));
  EXPECT_FALSE(h.mirrors.entry(h.mirror)->paused_by_guard);
}

TEST(MirrorRegistry, WithoutAnEntryTheViewDependsOnHowLongTheObserverWatched) {
  Home h;
  // Before an observer exists nobody could have seen a contact, so the view says nothing at all,
  // not "off".
  EXPECT_EQ(h.mirrors.live_view(h.mirror, h.now()), SeenView{});
  h.watch();
  const std::uint64_t built = h.now();
  // Not having seen the Mirror proves nothing until the observer has watched for the whole limit.
  // Up to then online is unknown, and from the next millisecond it is false.
  EXPECT_EQ(h.mirrors.live_view(h.mirror, built + kOffAfterMs).online, std::nullopt);
  EXPECT_EQ(h.mirrors.live_view(h.mirror, built + kOffAfterMs + 1).online, false);
  // A second observer keeps the first start.
  h.wait(10s);
  h.watch();
  // Had the second observer restarted the count, only 650.001 s would have been watched at this
  // moment and the answer would be unknown again.
  EXPECT_EQ(h.mirrors.live_view(h.mirror, built + kOffAfterMs + 1).online, false);
}

TEST(MirrorRegistry, PathProbeGivesTheMeasuredClass) {
  using qor_net::codes::PathClass;
  Mirrors m;
  // The probe hands back the class it is given, whatever the device.
  const auto probe = m.path_probe();
  for (auto c : {PathClass::direct, PathClass::mixed, PathClass::relayed})
    EXPECT_EQ((*probe)(device(1), c), c);
}

TEST(MirrorRegistry, LiveChangesAreSharedAndClearResetsThem) {
  Mirrors m;
  EXPECT_EQ(m.live().state, "waiting");
  m.set([](Live& l) {
    l.state = "copying";
    l.passes = 2;
  });
  // Copies of Mirrors share one state: the copy sees what was set before it was made, and further
  // down the clear made through m.
  const Mirrors copy = m;
  EXPECT_EQ(copy.live().state, "copying");
  EXPECT_EQ(copy.live().passes, 2u);
  m.clear();
  EXPECT_EQ(copy.live().state, "waiting");
  EXPECT_EQ(copy.live().passes, 0u);
}

TEST(MirrorRegistry, WithoutARuntimeNoOfflineCheckRuns) {
  // With false there is nothing to run delayed work on. Contacts must still be taken, and the hour
  // below is well past the 661 s at which a check would have told.
  Home h(false);
  h.watch();
  h.open(h.mirror);
  h.close(h.mirror);
  (void)h.events();
  h.wait(1h);
  EXPECT_EQ(h.events(), Events{});
}

}  // namespace
}  // namespace computer_mirror_test
