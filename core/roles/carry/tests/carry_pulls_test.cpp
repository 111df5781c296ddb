// The Photo home's carry pulls on a manual clock with scripted Viewers:
// when a Viewer is due, what one pull leaves in `Carriers`, the events and
// the log, and when the task ends.

#include "qor/roles/carry/carry_pulls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "no_power.hpp"
#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/async/time.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/testkit/log_capture.hpp"

namespace carry_pulls_test {
namespace {

using namespace std::chrono_literals;
using namespace qor_roles::carry;
using qor_clock::MonoTime;

DeviceId device(std::uint8_t fill) {
  DeviceId d;
  d.bytes.fill(fill);
  return d;
}

// What one Viewer does when dialled. A successful dial copies the script into its pull, so a test
// that edits the script while a pull runs changes only the next one.
struct ViewerScript {
  DeviceId id;
  std::string name;
  // When set, the dial itself fails and no pull is made, so progress, stall and pull are not used.
  std::optional<PullError> dial_error;
  std::vector<PullReport> progress;
  // After its progress the pull waits this long on the clock (a Viewer
  // that stalls until the pull's own time-out ends it).
  std::chrono::nanoseconds stall{0};
  std::expected<PullReport, PullError> pull = PullReport{};
};

// What the scripted node and library hold, and what the task asked of them.
struct World {
  // Read afresh each time a round asks for it, so a test can change it between rounds. Empty means
  // this computer has no role at all.
  std::optional<Role> my_role = Role::photo_home;
  std::vector<ViewerScript> viewers;
  // Makes the upgrade return null, as if the node or library no longer existed.
  bool gone = false;
  // Optional so that a test can destroy the sender, which closes the broadcast for the task's
  // receiver.
  std::optional<qor_async::broadcast::Sender<DeviceId>> peers;

  // Each dial with the clock's time at that moment, failed dials included; the timer tests compare
  // these times.
  std::vector<std::pair<DeviceId, MonoTime>> dials;
  int saves = 0;
  int pulls_running = 0;
  // The high-water mark of pulls_running. It stays at 1 as long as pulls run one after another.
  int most_running = 0;

  // Points into the viewers vector, so the result holds only until that vector changes. Null for
  // an id that is not listed.
  ViewerScript* viewer(const DeviceId& id) {
    for (auto& v : viewers) {
      if (v.id == id) return &v;
    }
    return nullptr;
  }
  std::vector<DeviceId> dialled() const {
    std::vector<DeviceId> out;
    for (const auto& d : dials) out.push_back(d.first);
    return out;
  }
};

class ScriptedPull final : public CarryPull {
 public:
  ScriptedPull(std::shared_ptr<World> world, std::shared_ptr<qor_clock::ManualClock> clock,
               ViewerScript script)
      : world_(std::move(world)), clock_(std::move(clock)), script_(std::move(script)) {}
  // Plays the script in a fixed order: every progress report, then the stall, then the result.
  // Without a stall it never suspends, so such a pull is over within a single drain of the loop.
  qor_async::asio::awaitable<std::expected<PullReport, PullError>> run(
      qor_transfer::replica::Progress progress) override {
    ++world_->pulls_running;
    world_->most_running = std::max(world_->most_running, world_->pulls_running);
    for (const auto& r : script_.progress) (*progress)(r);
    if (script_.stall > 0ns) {
      // The stall is measured on the manual clock, so the pull stays open until the test advances
      // the time.
      auto stalling =
          qor_async::sleep_until(clock_, clock_->monotonic().saturating_add(script_.stall));
      co_await std::move(stalling);
    }
    --world_->pulls_running;
    co_return script_.pull;
  }

 private:
  std::shared_ptr<World> world_;
  std::shared_ptr<qor_clock::ManualClock> clock_;
  ViewerScript script_;
};

class ScriptedRound final : public CarryRound {
 public:
  ScriptedRound(std::shared_ptr<World> world, std::shared_ptr<qor_clock::ManualClock> clock)
      : w_(std::move(world)), clock_(std::move(clock)) {}

  std::optional<Role> own_role() const override { return w_->my_role; }
  // Keeps the order in which the test added the Viewers; the take-now test relies on it.
  std::vector<std::pair<DeviceId, std::string>> viewers() const override {
    std::vector<std::pair<DeviceId, std::string>> out;
    for (const auto& v : w_->viewers) out.emplace_back(v.id, v.name);
    return out;
  }
  qor_async::broadcast::Receiver<DeviceId> subscribe_peers() const override {
    return w_->peers->subscribe();
  }
  qor_async::asio::awaitable<std::expected<std::unique_ptr<CarryPull>, PullError>> dial(
      const DeviceId& id) override {
    using Out = std::expected<std::unique_ptr<CarryPull>, PullError>;
    // Recorded before the outcome is known, so an unreachable Viewer counts as dialled too.
    w_->dials.emplace_back(id, clock_->monotonic());
    const auto* v = w_->viewer(id);
    if (v->dial_error) co_return Out(std::unexpect, *v->dial_error);
    co_return Out(std::make_unique<ScriptedPull>(w_, clock_, *v));
  }
  void save_addresses() override { ++w_->saves; }

 private:
  std::shared_ptr<World> w_;
  std::shared_ptr<qor_clock::ManualClock> clock_;
};

PullError unreachable() { return PullError::net(qor_net::error::NetError::no_address()); }

// A report in which everything asked for was copied, at 1,000 bytes a photo: copied(2) is 2 asked,
// 2 copied and 2,000 bytes. copied(0) is a complete pull that brought nothing.
PullReport copied(std::uint64_t n, bool complete = true) {
  PullReport r;
  r.asked = n;
  r.copied = n;
  r.copied_bytes = n * 1'000;
  r.complete = complete;
  return r;
}

// One task on its own manual clock, bus and scripted world.
class Harness {
 public:
  // The broadcast holds four messages. The missed-message test depends on this number: it sends
  // six without letting the task run.
  Harness() { world->peers.emplace(qor_async::broadcast::channel<DeviceId>(4).first); }
  // The drain after the abort lets the cancelled task unwind while the loop, the clock and the
  // world it uses still exist.
  ~Harness() {
    task.abort();
    loop.drain();
  }

  // The upgrade shares ownership of world and clock and looks at `gone` on each call, so a test
  // can take the node away later. The drain runs the task up to its first wait.
  void start() {
    CarryUpgrade upgrade = [w = world, c = clock]() -> std::unique_ptr<CarryRound> {
      if (w->gone) return nullptr;
      return std::make_unique<ScriptedRound>(w, c);
    };
    task = qor_async::spawn(loop.ex(), run_carry_pulls_with(std::move(upgrade), env));
    loop.drain();
  }
  // Advancing the clock only makes timers due; the drain is what runs the task to its next wait.
  // Checks made after this see a settled state.
  void wait(std::chrono::nanoseconds d) {
    clock->advance(d);
    loop.drain();
  }
  void first_round() {
    start();
    wait(kCarryFirstWait);
  }
  void peer(const DeviceId& id) {
    world->peers->send(id);
    loop.drain();
  }
  // Sets off the same wake signal that the task waits on. During a pull the signal is kept until
  // the round is over.
  void take_now() {
    env.carriers.wake().notify_one();
    loop.drain();
  }
  // The states that "carry.changed" carried since the last call.
  std::vector<std::string> changed_states() {
    loop.drain();
    std::vector<std::string> out;
    while (auto e = rx.try_recv()) {
      if ((*e)->type == "carry.changed") out.push_back((*e)->data.at("state").get<std::string>());
    }
    return out;
  }
  // Rounds run so far: each ends with the address book saved.
  int rounds() const { return world->saves; }
  // Checks both sides of the due time: nothing 1 ms before it, exactly one round at it. The time
  // counts from the call, so call it right after a round, and it leaves the clock advanced by `d`.
  void expect_next_round_after(std::chrono::nanoseconds d) {
    const int before = rounds();
    wait(d - 1ms);
    EXPECT_EQ(rounds(), before) << "a round came early";
    wait(1ms);
    EXPECT_EQ(rounds(), before + 1) << "no round when due";
  }
  // The capture is shared by the whole process, so events are also narrowed to the carry task's
  // own target.
  std::vector<qor_testkit::LoggedEvent> logged(std::string_view message) {
    std::vector<qor_testkit::LoggedEvent> out;
    for (auto& e : log.with_message(message)) {
      if (e.target == "qor_api::computer_carry") out.push_back(std::move(e));
    }
    return out;
  }
  // The reference points into a vector and may dangle after the next add_viewer. Tests with
  // several Viewers ignore it and name them by device(fill) instead.
  ViewerScript& add_viewer(std::uint8_t fill, std::string name) {
    ViewerScript v;
    v.id = device(fill);
    v.name = std::move(name);
    v.pull = copied(0);
    world->viewers.push_back(std::move(v));
    return world->viewers.back();
  }
  PullLive entry(const DeviceId& id) const { return env.carriers.entries().at(id); }

  // The first member, so the shared capture is cleared before anything else is built. Each
  // Harness, also one per case in a loop, starts with no logged events.
  qor_testkit::LogCapture& log = []() -> qor_testkit::LogCapture& {
    auto& l = qor_testkit::LogCapture::get();
    l.clear();
    return l;
  }();
  qor_async::TestLoop loop;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock);
  // Subscribed before the task is started, so no event of the task is missed. It must stay below
  // the bus, as members are built in the order they are declared.
  qor_api::events::Receiver rx = bus->subscribe();
  int arrivals = 0;
  // Uses the bus and clock above it, and its callback counts arrivals through `this`, so the
  // Harness must not be moved.
  CarryEnv env{Carriers{}, bus, clock, [this] { ++arrivals; },
               qor_transfer::sleep_guard::SleepGuard::start_with(
                   clock, std::make_unique<carry_test::NoPower>())};
  std::shared_ptr<World> world = std::make_shared<World>();
  qor_async::JoinHandle<void> task;
};

TEST(CarryPulls, TheFirstRoundComesAfterThreeSecondsAndPullsNobody) {
  Harness h;
  h.add_viewer(0x44, "Cabin");
  h.start();
  h.wait(kCarryFirstWait - 1ms);
  EXPECT_EQ(h.rounds(), 0);
  h.wait(1ms);
  EXPECT_EQ(h.rounds(), 1);
  EXPECT_TRUE(h.world->dials.empty());
  // A round without a pull publishes nothing.
  EXPECT_TRUE(h.changed_states().empty());
  // Nobody seen, nothing to try again: the long timer, which pulls nobody.
  h.expect_next_round_after(kCarryIdleWait);
  EXPECT_TRUE(h.world->dials.empty());
  EXPECT_FALSE(h.task.is_finished());
}

TEST(CarryPulls, AViewerThatOpensASessionIsPulledInTheRoundThatFollows) {
  Harness h;
  auto& cabin = h.add_viewer(0x44, "Cabin");
  cabin.pull = copied(2);
  h.first_round();
  // Peers of other kinds are seen, never pulled.
  h.peer(device(0x70));
  // A session from any peer gives a round at once, without the clock moving; only whether someone
  // is dialled depends on the peer being a Viewer.
  EXPECT_EQ(h.rounds(), 2);
  EXPECT_TRUE(h.world->dials.empty());
  h.peer(cabin.id);
  EXPECT_EQ(h.rounds(), 3);
  EXPECT_EQ(h.world->dialled(), std::vector<DeviceId>{cabin.id});
  EXPECT_EQ(h.changed_states(), (std::vector<std::string>{"copying", "done"}));
  const PullLive live = h.entry(cabin.id);
  EXPECT_EQ(live.name, "Cabin");
  EXPECT_EQ(live.state, "done");
  EXPECT_EQ(live.error, std::nullopt);
  EXPECT_EQ(live.report, copied(2));
  // Arrivals are told once per pull, not once per photo: two were copied here.
  EXPECT_EQ(h.arrivals, 1);
  const auto told = h.logged(kTaken);
  ASSERT_EQ(told.size(), 1U);
  EXPECT_EQ(told[0].level, qor_applog::Level::Info);
  EXPECT_EQ(told[0].fields.at("viewer"), cabin.id.short_text());
  EXPECT_EQ(told[0].fields.at("copied"), "2");
  EXPECT_EQ(told[0].fields.at("already_there"), "0");
  EXPECT_EQ(told[0].fields.at("failed"), "0");
  EXPECT_EQ(told[0].fields.at("complete"), "true");
  h.expect_next_round_after(kCarryIdleWait);
}

TEST(CarryPulls, TakeNowPullsEveryViewerInTheFamilysOrder) {
  Harness h;
  h.first_round();
  h.take_now();
  EXPECT_EQ(h.rounds(), 2) << "take-now without a Viewer still gives a round";
  EXPECT_TRUE(h.world->dials.empty());

  // The ids 0x66, 0x22, 0x44 and the names are in neither ascending nor descending order, so
  // sorting by either would fail the check below.
  h.add_viewer(0x66, "Study");
  h.add_viewer(0x22, "Cabin");
  h.add_viewer(0x44, "Attic");
  h.take_now();
  EXPECT_EQ(h.rounds(), 3);
  EXPECT_EQ(h.world->dialled(), (std::vector<DeviceId>{device(0x66), device(0x22), device(0x44)}));
  EXPECT_EQ(h.world->most_running, 1);
  // Taken now, seen never: the timer does not pull them again.
  h.expect_next_round_after(kCarryIdleWait);
  EXPECT_EQ(h.world->dials.size(), 3U);
}

// The two hours end exclusively: a timer 7,199 s after the session still pulls, one at exactly
// 7,200 s does not.
TEST(CarryPulls, ATimerPullsTheViewersSeenInTheLastTwoHours) {
  // The phone's session shifts the timers so that one comes `gap` after
  // the Viewer was seen.
  struct Case {
    std::chrono::seconds gap;
    std::chrono::seconds phone_after;
    bool pulled;
  };
  // With timers 600 s apart, the first case runs 599 + 11 x 600 = 7,199 s, the second 0 + 12 x 600
  // = 7,200 s and the third 1 + 12 x 600 = 7,201 s.
  const Case cases[] = {{7199s, 599s, true}, {7200s, 0s, false}, {7201s, 1s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap.count());
    Harness h;
    const auto& cabin = h.add_viewer(0x44, "Cabin");
    h.first_round();
    h.peer(cabin.id);
    const MonoTime seen = h.clock->monotonic();
    h.wait(c.phone_after);
    // The phone's round restarts the idle timer but does not count as seeing the Viewer, whose two
    // hours still run from `seen`.
    h.peer(device(0x70));
    // One timer at a time, each pulling the Viewer while it counts as seen.
    for (auto left = c.gap - c.phone_after; left > 0s; left -= kCarryIdleWait) {
      h.wait(kCarryIdleWait);
    }
    // Guards the case table: a gap that is not phone_after plus whole timers would miss the moment
    // under test.
    ASSERT_EQ(h.clock->monotonic(), seen.saturating_add(c.gap));
    ASSERT_FALSE(h.world->dials.empty());
    // The last dial happened right now exactly when the Viewer still counted as seen. Pulls by
    // earlier timers do not renew the two hours, or the later cases would be pulled as well.
    EXPECT_EQ(h.world->dials.back().second == h.clock->monotonic(), c.pulled);
    // Forgotten by the next timer at the latest, and for good.
    const auto dials = h.world->dials.size();
    h.wait(kCarryIdleWait);
    h.wait(kCarryIdleWait);
    EXPECT_EQ(h.world->dials.size(), dials);
  }
}

TEST(CarryPulls, AMissedPeerMessageMakesEverySeenPeerDue) {
  Harness h;
  h.add_viewer(0x22, "Cabin");
  h.add_viewer(0x44, "Attic");
  h.add_viewer(0x66, "Study");
  h.first_round();
  h.peer(device(0x22));
  h.peer(device(0x44));
  // Drops the dials made by the two sessions, so that only those after the loss are compared.
  h.world->dials.clear();
  // More than the broadcast holds, in one go: the task hears that it lost
  // some, then the newest.
  for (std::uint8_t p = 0x70; p < 0x76; ++p) h.world->peers->send(device(p));
  h.loop.drain();
  // Study never opened a session, so it is not due even after a loss. The two seen Viewers are
  // dialled once each.
  EXPECT_EQ(h.world->dialled(), (std::vector<DeviceId>{device(0x22), device(0x44)}));
  EXPECT_FALSE(h.task.is_finished());
}

TEST(CarryPulls, TheTaskEndsWhenThePeersBroadcastCloses) {
  Harness h;
  h.first_round();
  // No time passes here: the closed broadcast alone has to end the task's wait.
  h.world->peers.reset();
  h.loop.drain();
  EXPECT_TRUE(h.task.is_finished());
}

// How a pull ends and what follows it.
struct PullEnd {
  const char* name;
  // Applied to the Viewer before the first round. A plain function pointer, so the case lambdas
  // cannot capture anything.
  void (*script)(ViewerScript&);
  const char* state;
  // Also tells failures from successes: with a value the test expects a log entry and no "done"
  // event, without one the reverse.
  std::optional<std::string> error;
  // The next round: 60 s for a pull to try again, else the 600-s timer,
  // which pulls the Viewer again since it was seen.
  std::chrono::seconds next;
};

// Each case runs two pulls: the first ends as scripted, the second shows when the task tries again
// and that it starts from a clean entry. An incomplete pull is "done" without an error and still
// gets the 60-s retry; a refusal waits for the 600-s timer.
TEST(CarryPulls, AFailedOrIncompletePullIsTriedAgainUnlessTheViewerRefused) {
  const PullEnd cases[] = {
      {"offline", [](ViewerScript& v) { v.dial_error = unreachable(); }, "waiting",
       unreachable().message(), kCarryRetryWait},
      {"broken mid-pull",
       [](ViewerScript& v) {
         v.progress = {copied(1, false)};
         v.pull = std::unexpected(PullError::protocol("stream ended"));
       },
       "waiting", "protocol: stream ended", kCarryRetryWait},
      {"stalled",
       [](ViewerScript& v) {
         v.stall = qor_transfer::replica::kAnswerWait;
         v.pull = std::unexpected(unreachable());
       },
       "waiting", unreachable().message(), kCarryRetryWait},
      {"refused",
       [](ViewerScript& v) {
         v.pull = std::unexpected(PullError::refused(qor_net::codes::ErrorCode::not_member));
       },
       "waiting", "refused: not_member", kCarryIdleWait},
      {"not complete", [](ViewerScript& v) { v.pull = copied(0, false); }, "done", std::nullopt,
       kCarryRetryWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto& cabin = h.add_viewer(0x44, "Cabin");
    c.script(cabin);
    h.first_round();
    h.peer(cabin.id);
    // A stalled pull is still open after the session's drain. Advancing by the stall ends it, and
    // the wait for the next round counts from there.
    if (cabin.stall > 0ns) {
      EXPECT_EQ(h.entry(cabin.id).state, "copying");
      h.wait(cabin.stall);
    }
    const PullLive live = h.entry(cabin.id);
    EXPECT_EQ(live.state, c.state);
    EXPECT_EQ(live.error, c.error);
    EXPECT_EQ(live.name, "Cabin");
    // Without scripted progress the report expected is the empty one, which for "not complete" has
    // to equal the pull's own copied(0, false).
    EXPECT_EQ(live.report, cabin.progress.empty() ? PullReport{} : cabin.progress.back())
        << "a failed pull keeps its last progress";
    // A failure publishes nothing of its own.
    const std::vector<std::string> told =
        c.error ? std::vector<std::string>{"copying"} : std::vector<std::string>{"copying", "done"};
    EXPECT_EQ(h.changed_states(), told);
    if (c.error) {
      const auto logged = h.logged(kNotTaken);
      ASSERT_EQ(logged.size(), 1U);
      EXPECT_EQ(logged[0].level, qor_applog::Level::Info);
      EXPECT_EQ(logged[0].fields.at("viewer"), cabin.id.short_text());
      EXPECT_EQ(logged[0].fields.at("error"), *c.error);
    }

    // The next pull starts over: copying, the error cleared.
    cabin.dial_error.reset();
    cabin.progress.clear();
    // One second of stall holds the second pull open, so that "copying" and the cleared error can
    // be seen before it finishes.
    cabin.stall = 1s;
    cabin.pull = PullReport{};
    h.wait(c.next - 1ms);
    EXPECT_EQ(h.world->dials.size(), 1U) << "pulled again too early";
    h.wait(1ms);
    EXPECT_EQ(h.world->dials.size(), 2U);
    EXPECT_EQ(h.entry(cabin.id).state, "copying");
    EXPECT_EQ(h.entry(cabin.id).error, std::nullopt);
    EXPECT_EQ(h.changed_states(), std::vector<std::string>{"copying"});
    h.wait(1s);
    EXPECT_EQ(h.entry(cabin.id).state, "done");
    EXPECT_EQ(h.arrivals, 0) << "nothing copied, nothing arrived";
    EXPECT_EQ(h.changed_states(), std::vector<std::string>{"done"});
  }
}

// A refusal does not bar a Viewer for good. The 600-s wait also covers the 60-s retry, so an
// unchanged dial count proves that no retry was planned.
TEST(CarryPulls, ARefusedViewerIsPulledAgainWhenItNextOpensASession) {
  Harness h;
  auto& cabin = h.add_viewer(0x44, "Cabin");
  cabin.pull = std::unexpected(PullError::refused(qor_net::codes::ErrorCode::not_member));
  h.first_round();
  // Take-now dials the Viewer without marking it as seen, which is what keeps the later timer from
  // pulling it.
  h.take_now();
  EXPECT_EQ(h.world->dials.size(), 1U);
  // Not seen, so the timer leaves it alone; its next session does not.
  h.wait(kCarryIdleWait);
  EXPECT_EQ(h.world->dials.size(), 1U);
  h.peer(cabin.id);
  EXPECT_EQ(h.world->dials.size(), 2U);
}

TEST(CarryPulls, EachProgressReportIsKeptQuietly) {
  Harness h;
  auto& cabin = h.add_viewer(0x44, "Cabin");
  PullReport halfway = copied(1, false);
  // Four asked and one copied, so this report differs from both the empty one and the final
  // copied(4).
  halfway.asked = 4;
  cabin.progress = {halfway};
  cabin.stall = 10s;
  cabin.pull = copied(4);
  h.first_round();
  h.peer(cabin.id);
  EXPECT_EQ(h.entry(cabin.id).report, halfway);
  EXPECT_EQ(h.entry(cabin.id).state, "copying");
  // The progress report changed the entry but published no event of its own.
  EXPECT_EQ(h.changed_states(), std::vector<std::string>{"copying"});
  // A take-now during the pull does not start another: it ends the wait
  // after this round at once, and counts once.
  h.take_now();
  h.take_now();
  EXPECT_EQ(h.world->dials.size(), 1U);
  // Ends the first pull. The kept take-now starts the next round without further waiting, so
  // "done" and the second "copying" come together, and the second pull is already open while only
  // two rounds have been saved.
  h.wait(10s);
  const auto taken = h.logged(kTaken);
  ASSERT_EQ(taken.size(), 1U);
  EXPECT_EQ(taken[0].fields.at("copied"), "4");
  EXPECT_EQ(h.arrivals, 1);
  EXPECT_EQ(h.changed_states(), (std::vector<std::string>{"done", "copying"}));
  EXPECT_EQ(h.world->dials.size(), 2U);
  EXPECT_EQ(h.rounds(), 2);
  h.wait(10s);
  EXPECT_EQ(h.rounds(), 3);
  EXPECT_EQ(h.entry(cabin.id).report, copied(4));
  EXPECT_EQ(h.arrivals, 2);
  EXPECT_EQ(h.world->most_running, 1);
  // Two signals during one pull leave a single wake, which the third round used up.
  EXPECT_FALSE(h.env.carriers.wake().try_take()) << "two take-nows counted twice";
}

TEST(CarryPulls, ALeftViewerIsNeverPulledAndKeepsItsEntry) {
  Harness h;
  h.add_viewer(0x44, "Cabin");
  h.add_viewer(0x66, "Study");
  h.first_round();
  h.take_now();
  ASSERT_EQ(h.world->dials.size(), 2U);
  // The Viewer left the family (or became something else).
  h.world->viewers.erase(h.world->viewers.begin());
  // The departed Viewer's session gives a round that dials nobody: Study was never seen, so it is
  // dialled only by the take-now that follows.
  h.peer(device(0x44));
  h.take_now();
  EXPECT_EQ(h.world->dialled(), (std::vector<DeviceId>{device(0x44), device(0x66), device(0x66)}));
  EXPECT_EQ(h.env.carriers.entries().size(), 2U);
}

// The task looks at its role and its node when a round begins, not while it waits. A change
// therefore takes effect up to one idle wait later.
TEST(CarryPulls, TheTaskEndsAtTheNextRoundOnceThisComputerIsNoPhotoHome) {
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
    const auto& cabin = h.add_viewer(0x44, "Cabin");
    h.first_round();
    h.peer(cabin.id);
    c.change(*h.world);
    h.wait(kCarryIdleWait - 1ms);
    EXPECT_FALSE(h.task.is_finished()) << "the wait is not cut short";
    h.wait(1ms);
    EXPECT_TRUE(h.task.is_finished());
    EXPECT_EQ(h.world->dials.size(), 1U);
    // The first round and the session's round. The one that finds the change ends the task before
    // it dials or saves anything.
    EXPECT_EQ(h.rounds(), 2);
  }
}

// The upgrade returns null the first time it is asked, so the task ends without having finished a
// round.
TEST(CarryPulls, WithoutItsNodeAtTheStartTheTaskEnds) {
  Harness h;
  h.world->gone = true;
  h.first_round();
  EXPECT_TRUE(h.task.is_finished());
  EXPECT_EQ(h.rounds(), 0);
}

}  // namespace
}  // namespace carry_pulls_test
