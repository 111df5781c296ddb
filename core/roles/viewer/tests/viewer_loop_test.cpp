// The Viewer role loop on a manual clock with scripted Photo homes and a
// real broadcast of new entries: when a pass comes, which kind, what a
// failed round leaves, and when the task ends.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor/api/events/bus.hpp"
#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/roles/viewer/viewer_loop.hpp"
#include "qor/testkit/log_capture.hpp"
#include "scripted_viewer.hpp"

namespace viewer_loop_test {
namespace {

using namespace std::chrono_literals;
using namespace scripted_viewer;
using qor_net::shared::NewEntries;
using qor_net::shared::NewEntriesItem;

// Waits the tests expect after a pass: 300 s when no round had trouble, 60 s when one failed or
// ended not complete. They are written out here rather than taken from the loop, so changing the
// loop's waits makes these tests fail.
constexpr auto kSettled = 300s;
constexpr auto kRetry = 60s;

// One loop on its own manual clock, bus, broadcast and scripted world.
class Harness {
 public:
  Harness() {
    auto [sender, receiver] =
        qor_async::broadcast::channel<NewEntriesItem>(qor_net::shared::kNewsRoom);
    tx.emplace(std::move(sender));
    news.emplace(std::move(receiver));
  }
  // The pick given to the loop captures this harness, so the task is aborted and the loop drained
  // while the members still exist.
  ~Harness() {
    task.abort();
    loop.drain();
  }

  // Spawns the role loop and drains, so the task is already in its first wait when a test moves
  // the clock. Time advanced before that would not count towards the wait.
  void start() {
    // Holds the world by shared pointer and a copy of the live state. Copies of `ViewerLive` share
    // one state: the tests read through `env.live` what the loop and its rounds set. Null stands
    // for a node or library that is gone, and ends the task.
    ViewerUpgrade upgrade = [w = world, live = env.live]() -> std::unique_ptr<ViewerRound> {
      if (w->gone) return nullptr;
      return std::make_unique<ScriptedRound>(w, live);
    };
    ViewerSubscribe subscribe = [w = world, rx = *news]() -> std::optional<RecordNews> {
      if (w->gone) return std::nullopt;
      return rx;
    };
    // Reads `pick_index` when called, not when made, and notes how many wakes were ready, so a
    // test can both steer the choice and check that there was one.
    WakePick pick = [this](std::size_t ready) {
      picks.push_back(ready);
      return pick_index;
    };
    task = qor_async::spawn(
        loop.ex(), run_viewer_with(std::move(upgrade), std::move(subscribe), env, std::move(pick)));
    loop.drain();
  }
  // Moves the clock in one jump, then runs what became due. A pass started by the jump sees the
  // clock at its end, so the next wait counts from there.
  void wait(std::chrono::nanoseconds d) {
    clock->advance(d);
    loop.drain();
  }
  // Stops the clock exactly where the first pass runs, so waits measured afterwards start at that
  // pass.
  void first_pass() {
    start();
    wait(kViewerFirstWait);
  }
  // Full passes so far: each ends with the address book saved.
  int full_passes() const { return world->saves; }
  // Exchanges so far.
  std::size_t syncs() const { return world->syncs.size(); }
  // Checks both sides of the due time: nothing 1 ms before it, exactly one more full pass on it.
  // The current wait must have begun at the present clock time. The clock is left on the new pass,
  // so another wait can be measured straight after.
  void expect_next_full_pass_after(std::chrono::nanoseconds d) {
    const int before = full_passes();
    wait(d - 1ms);
    EXPECT_EQ(full_passes(), before) << "a pass came early";
    wait(1ms);
    EXPECT_EQ(full_passes(), before + 1) << "no pass when due";
  }
  // Entries written here (no peer) or brought by a peer's exchange.
  void entries(std::optional<DeviceId> from) {
    tx->send(std::make_shared<const NewEntries>(NewEntries{{}, from}));
    // Lets the loop take the message now, so its settling time starts before the clock moves
    // again.
    loop.drain();
  }
  // Takes all events out of the receiver, those of other types too. A call therefore also clears
  // the past, and the next one tells only what came since.
  std::vector<std::string> changed_states() {
    loop.drain();
    std::vector<std::string> out;
    while (auto e = rx.try_recv()) {
      if ((*e)->type == "viewer.changed") out.push_back((*e)->data.at("state").get<std::string>());
    }
    return out;
  }
  // Homes are visited in the order they are added. The reference points into `world->homes`, so
  // script the home through it before adding another, which may move the elements.
  HomeScript& add_home(std::uint8_t fill, std::string name) {
    HomeScript h;
    h.id = home_id(fill);
    h.name = std::move(name);
    world->homes.push_back(std::move(h));
    return world->homes.back();
  }

  // The capture is shared by the whole process. As the first member it is cleared before the
  // others are built, so each harness starts with an empty log, also inside a loop over cases.
  qor_testkit::LogCapture& log = []() -> qor_testkit::LogCapture& {
    auto& l = qor_testkit::LogCapture::get();
    l.clear();
    return l;
  }();
  // Declared before the task and the receivers, and so destroyed after them.
  qor_async::TestLoop loop;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock);
  // Subscribed before the loop starts, so the first events are not missed.
  qor_api::events::Receiver rx = bus->subscribe();
  ViewerEnv env{ViewerLive{}, bus, clock};
  std::shared_ptr<World> world = std::make_shared<World>();
  // The record's broadcast: the sender goes to close it.
  std::optional<qor_async::broadcast::Sender<NewEntriesItem>> tx;
  std::optional<RecordNews> news;
  std::size_t pick_index = 0;
  std::vector<std::size_t> picks;
  qor_async::JoinHandle<void> task;
};

// With no home there is nobody to exchange with, yet the pass counts as a full one: the address
// book is saved, no event is sent, and the long wait follows. The round object must be gone during
// that wait.
TEST(ViewerLoop, WithoutAPhotoHomeAPassSavesTheAddressesAndWaitsFiveMinutes) {
  Harness h;
  h.first_pass();
  EXPECT_EQ(h.full_passes(), 1);
  EXPECT_EQ(h.syncs(), 0U);
  EXPECT_TRUE(h.changed_states().empty());
  EXPECT_EQ(h.world->rounds_alive, 0) << "the node and the library are held across the wait";
  h.expect_next_full_pass_after(kSettled);
  EXPECT_FALSE(h.task.is_finished());
}

TEST(ViewerLoop, TheFirstPassWaitsThreeSecondsAndAnEarlierSyncNowEndsTheWaitAfterIt) {
  Harness h;
  // Sent before the task exists, so the wake-up has to be stored. The first wait does not listen
  // to it: at 2,999 ms there is still no pass.
  h.env.live.wake().notify_one();
  h.start();
  h.wait(kViewerFirstWait - 1ms);
  EXPECT_EQ(h.full_passes(), 0);
  h.wait(1ms);
  // The stored wake-up starts a second full pass at once, and counts once.
  EXPECT_EQ(h.full_passes(), 2);
  h.expect_next_full_pass_after(kSettled);
}

// The first home fails in its exchange, before any dial, so only the second appears in `dials`.
// One failed round is enough for the 60 s wait, even though the last round ended "up_to_date".
TEST(ViewerLoop, AFailedRoundWithOneHomeStillLetsTheNextRunAndShortensTheWait) {
  Harness h;
  h.add_home(0x44, "Attic").sync_error = unreachable();
  h.add_home(0x55, "Study");
  h.first_pass();
  const auto told = h.log.with_message(kRoundNotRun);
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(told[0].target, "qor_api::computer_viewer");
  EXPECT_EQ(told[0].level, qor_applog::Level::Info);
  EXPECT_EQ(told[0].fields.at("home"), home_id(0x44).short_text());
  EXPECT_EQ(told[0].fields.at("error"), unreachable().message());
  // The second round ran, and its end is what the page sees.
  EXPECT_EQ(h.world->dials, std::vector<DeviceId>{home_id(0x55)});
  const Live live = h.env.live.live();
  EXPECT_EQ(live.state, "up_to_date");
  ASSERT_TRUE(live.from.has_value());
  EXPECT_EQ(live.from->second, "Study");
  // The failed round's change, then the second's announce and its end.
  EXPECT_EQ(h.changed_states(), (std::vector<std::string>{"waiting", "syncing", "up_to_date"}));
  h.expect_next_full_pass_after(kRetry);
}

// Here the round fails after its announce and leaves "syncing" behind. The role loop turns that
// into "waiting" with the error's text and the home, so the page does not show a sync that has
// ended.
TEST(ViewerLoop, AFailedRoundShowsWaitingWithTheErrorAndTheHome) {
  Harness h;
  h.add_home(0x44, "Attic").dial_error = unreachable();
  h.first_pass();
  const Live live = h.env.live.live();
  EXPECT_EQ(live.state, "waiting");
  EXPECT_EQ(live.reason, unreachable().message());
  ASSERT_TRUE(live.from.has_value());
  EXPECT_EQ(live.from->first, home_id(0x44));
  EXPECT_EQ(live.from->second, "Attic");
}

TEST(ViewerLoop, TheWaitAfterAPassFollowsItsRounds) {
  struct Case {
    const char* name;
    void (*script)(HomeScript&);
    std::chrono::seconds next;
  };
  const Case cases[] = {
      {"complete", [](HomeScript&) {}, kSettled},
      {"not complete", [](HomeScript& s) { s.passes = {PullReport{}}; }, kRetry},
      {"home no Photo home any more",
       [](HomeScript& s) {
         // The exchange reveals that the home is now a mirror. Nothing is left to fetch from it,
         // so the round counts as complete and the wait stays long.
         s.role_changes = true;
         s.role_after = Role::mirror;
       },
       kSettled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.script(h.add_home(0x44, "Study"));
    h.first_pass();
    h.expect_next_full_pass_after(c.next);
  }
}

TEST(ViewerLoop, ASyncNowDuringTheWaitStartsTheNextFullPassAtOnce) {
  Harness h;
  h.add_home(0x44, "Study");
  h.first_pass();
  // Part way into the 300 s wait. The wake-up then brings a pass without any clock movement, and
  // the following wait is a fresh 300 s, not the 200 s that were left.
  h.wait(100s);
  h.env.live.wake().notify_one();
  h.loop.drain();
  EXPECT_EQ(h.full_passes(), 2);
  h.expect_next_full_pass_after(kSettled);
}

TEST(ViewerLoop, EntriesWrittenHereStartOneRecordOnlyPassOnceTheySettle) {
  Harness h;
  h.add_home(0x44, "Attic");
  h.add_home(0x55, "Study");
  h.first_pass();
  const std::size_t after_first = h.syncs();
  // Two homes with two exchanges each: a full round exchanges the record before and after the
  // catalogue pass.
  EXPECT_EQ(after_first, 4U);
  // Throws away the first pass's events, so the empty check further down speaks of the record-only
  // pass alone.
  h.changed_states();
  // From a peer: nothing.
  h.entries(home_id(0x44));
  // Well beyond the settling time, so a pass wrongly started by a peer's entries would have shown
  // by now.
  h.wait(10s);
  EXPECT_EQ(h.syncs(), after_first);
  // Three of our own, a second apart: one pass 3 s after the third.
  h.entries(std::nullopt);
  h.wait(1s);
  h.entries(std::nullopt);
  h.wait(1s);
  h.entries(std::nullopt);
  // Each new message restarts the settling. Counted from the first pass, entries come at 10, 11
  // and 12 s and the exchange at 15 s; without the restart it would come at 13 s.
  h.wait(kOwnEntriesSettle - 1ms);
  EXPECT_EQ(h.syncs(), after_first);
  h.wait(1ms);
  // Each home exchanged once; no round, no event, no address book.
  EXPECT_EQ(h.syncs(), after_first + 2);
  EXPECT_EQ(std::vector<DeviceId>(h.world->syncs.end() - 2, h.world->syncs.end()),
            (std::vector<DeviceId>{home_id(0x44), home_id(0x55)}));
  EXPECT_EQ(h.world->dials.size(), 2U);
  EXPECT_EQ(h.full_passes(), 1);
  EXPECT_TRUE(h.changed_states().empty());
  // Settled once: nothing more until the timer.
  h.wait(kSettled - 1ms);
  // The record-only pass restarted the timer as well. The next full pass is due 300 s after it, at
  // 315 s from the first pass and not at 300 s.
  EXPECT_EQ(h.syncs(), after_first + 2);
  EXPECT_EQ(h.full_passes(), 1);
  h.wait(1ms);
  EXPECT_EQ(h.full_passes(), 2);
}

TEST(ViewerLoop, ARecordOnlyPassWaitsFiveMinutesEvenAfterTrouble) {
  Harness h;
  // An incomplete pass leaves the 60 s wait running. The own entries settle within it, and the
  // record-only pass replaces it with 300 s, whatever the full pass before it met.
  h.add_home(0x44, "Study").passes = {PullReport{}};
  h.first_pass();
  EXPECT_EQ(h.env.live.live().state, "waiting");
  h.entries(std::nullopt);
  h.wait(kOwnEntriesSettle);
  EXPECT_EQ(h.full_passes(), 1);
  // Two exchanges from the full round and one from the record-only pass.
  EXPECT_EQ(h.syncs(), 3U);
  h.expect_next_full_pass_after(kSettled);
}

TEST(ViewerLoop, EntriesWrittenDuringAPassStartARecordOnlyPassAfterIt) {
  Harness h;
  auto& home = h.add_home(0x44, "Study");
  h.start();
  // Written while the first exchange of the pass runs.
  bool once = false;
  h.world->on_sync = [&](const DeviceId&) {
    // Writes on the first exchange only. Without this guard the exchange of the record-only pass
    // would write again and start another such pass each time.
    if (std::exchange(once, true)) return;
    // Sends directly instead of calling `entries`, which drains the loop: this code already runs
    // inside a drain.
    h.tx->send(std::make_shared<const NewEntries>(NewEntries{{}, std::nullopt}));
  };
  h.wait(kViewerFirstWait);
  // The pass finishes its own two exchanges undisturbed. The entries wait in the broadcast and
  // start settling once the loop waits again.
  EXPECT_EQ(h.syncs(), 2U);
  h.wait(kOwnEntriesSettle);
  EXPECT_EQ(h.syncs(), 3U);
  EXPECT_EQ(h.world->syncs.back(), home.id);
  EXPECT_EQ(h.full_passes(), 1);
}

TEST(ViewerLoop, AClosedBroadcastLeavesTheTimerAndTheWake) {
  Harness h;
  h.first_pass();
  // Dropping the sender closes the broadcast. The loop has to go on with its two other wakes and
  // neither end nor run a pass because of it.
  h.tx.reset();
  h.loop.drain();
  h.expect_next_full_pass_after(kSettled);
  h.env.live.wake().notify_one();
  h.loop.drain();
  // The first pass, the one by the timer and the one by the wake-up.
  EXPECT_EQ(h.full_passes(), 3);
}

// The role and the node are looked at when a pass begins, not during the wait. A change made right
// after the first pass therefore ends the task 300 s later, before any dial and before the address
// book is saved.
TEST(ViewerLoop, TheTaskEndsAtTheNextPassOnceThisComputerIsNoViewer) {
  struct Case {
    const char* name;
    void (*change)(World&);
  };
  const Case cases[] = {
      {"mirror", [](World& w) { w.my_role = Role::mirror; }},
      {"removed", [](World& w) { w.my_role.reset(); }},
      {"node or library gone", [](World& w) { w.gone = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.add_home(0x44, "Study");
    h.first_pass();
    EXPECT_EQ(h.world->dials.size(), 1U);
    c.change(*h.world);
    h.wait(kSettled - 1ms);
    EXPECT_FALSE(h.task.is_finished()) << "the wait is not cut short";
    h.wait(1ms);
    EXPECT_TRUE(h.task.is_finished());
    EXPECT_EQ(h.world->dials.size(), 1U);
    EXPECT_EQ(h.full_passes(), 1);
  }
}

// The very first upgrade answers null, so the task ends after its 3 s wait without a pass.
TEST(ViewerLoop, ANodeGoneBeforeTheFirstPassEndsTheTask) {
  Harness h;
  h.world->gone = true;
  h.first_pass();
  EXPECT_TRUE(h.task.is_finished());
  EXPECT_EQ(h.full_passes(), 0);
}

// Wakes ready in the same turn: the pick chooses among them and the others
// are dropped.
TEST(ViewerWait, ThePickDecidesOnlyAmongWakesReadyTogether) {
  struct Case {
    const char* name;
    bool timer;
    bool wake;
    bool own;
    // An index among the ready wakes only, counted in the order timer, wake, own entries. With
    // wake and own entries ready, 0 means the wake; with all three, 2 means own entries.
    std::size_t pick;
    ViewerWoken woken;
    // The counts handed to the pick. Empty where a single wake is ready, because then the pick is
    // not asked.
    std::vector<std::size_t> picks;
  };
  const Case cases[] = {
      {"timer", true, false, false, 0, ViewerWoken::timer, {}},
      {"wake", false, true, false, 0, ViewerWoken::wake, {}},
      {"own entries", false, false, true, 0, ViewerWoken::own_entries, {}},
      {"timer and wake, wake taken", true, true, false, 1, ViewerWoken::wake, {2}},
      {"timer and wake, timer taken", true, true, false, 0, ViewerWoken::timer, {2}},
      {"all three, own entries taken", true, true, true, 2, ViewerWoken::own_entries, {3}},
      {"wake and own entries, wake taken", false, true, true, 0, ViewerWoken::wake, {2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.pick_index = c.pick;
    WakePick pick = [&h](std::size_t ready) {
      h.picks.push_back(ready);
      return h.pick_index;
    };
    // Passed by pointer into the coroutine below, so it is declared before the task and outlives
    // it.
    OwnEntries own{*h.news};
    std::optional<ViewerWoken> woken;
    auto waiting =
        qor_async::spawn(h.loop.ex(),
                         [](ViewerEnv env, OwnEntries* own, WakePick pick,
                            std::optional<ViewerWoken>* out) -> qor_async::asio::awaitable<void> {
                           auto w = wait_next(std::move(env), *own, 60s, std::move(pick));
                           *out = co_await std::move(w);
                         }(h.env, &own, pick, &woken));
    // Starts the wait at the present clock time, so its 60 s and the advances below share one
    // origin.
    h.loop.drain();
    // What is ready becomes ready in one turn: the timer at 60 s, entries
    // written here 3 s after they came.
    const auto end = c.timer ? 60s : 10s;
    if (c.own) {
      // With the timer, the entries come at 57 s and settle at 60 s, together with it. Without it
      // they come at 7 s and settle at 10 s, long before the timer is due.
      h.wait(end - kOwnEntriesSettle);
      h.entries(std::nullopt);
      // Moves the clock without draining, unlike `wait`. A drain here would let the wait end
      // before the wake-up below is also ready.
      h.clock->advance(kOwnEntriesSettle);
    } else {
      h.clock->advance(end);
    }
    if (c.wake) h.env.live.wake().notify_one();
    h.loop.drain();
    ASSERT_TRUE(woken.has_value());
    EXPECT_EQ(*woken, c.woken);
    EXPECT_EQ(h.picks, c.picks);
    EXPECT_FALSE(h.env.live.wake().try_take()) << "a wake-up that lost is not kept";
  }
}

}  // namespace
}  // namespace viewer_loop_test
