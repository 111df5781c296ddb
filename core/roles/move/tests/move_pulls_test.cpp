// The pulls from the family's other Photo homes on a manual clock with
// scripted homes: the rhythm of the rounds, what one pull leaves in
// `Moves`, the events and the log, and when the task ends.

#include "qor/roles/move/move_pulls.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/testkit/log_capture.hpp"

namespace move_pulls_test {
namespace {

using namespace std::chrono_literals;
using namespace qor_roles::move;

// Every byte of the id gets the same value, so two ids differ exactly when their fill values do.
DeviceId device(std::uint8_t fill) {
  DeviceId d;
  d.bytes.fill(fill);
  return d;
}

// A computer whose power cannot be held: the sleep guard holds nothing.
class NoPower final : public qor_sleep_inhibit::PowerSystem {
 public:
  bool available() override { return false; }
  qor_sleep_inhibit::PowerSource on_battery() override { return {}; }
  std::expected<void, std::string> hold() override { return {}; }
  std::expected<void, std::string> release() override { return {}; }
};

// What one scripted home does at each step of a pull. With the defaults, the exchange and the dial
// succeed and the pass returns an empty report.
struct HomeScript {
  DeviceId id;
  std::string name;
  std::optional<PullError> sync_error;
  // The record exchange brings the home's own removal.
  bool leaves_on_sync = false;
  std::optional<PullError> dial_error;
  // Handed to the progress callback one by one, in this order, before the pass returns its result.
  std::vector<PullReport> progress;
  std::expected<PullReport, PullError> pull = PullReport{};
  // The exchange after the pass fails.
  bool second_sync_fails = false;
};

// The state behind the rounds, shared by the harness and each ScriptedRound. A test changes it
// between rounds to script the next one and reads the recorded calls afterwards.
struct World {
  DeviceId me = device(0x01);
  std::map<DeviceId, Role> roles;
  // A deque: the scripts a test holds stay where they are as more come.
  std::deque<HomeScript> homes;
  // Set to make the upgrade function return null, as when the node or library no longer exists.
  bool gone = false;

  std::vector<DeviceId> syncs;
  std::vector<DeviceId> dials;
  // The home dialled last, until the next record exchange clears it. This is how an exchange after
  // a pass is told from one before it.
  std::optional<DeviceId> dialled;
  // Doubles as the count of rounds, see Harness::rounds.
  int saves = 0;

  // Gives a pointer into the deque, not a copy, so what a test changes in a script takes effect at
  // the next step that reads it.
  HomeScript* home(const DeviceId& id) {
    for (auto& h : homes) {
      if (h.id == id) return &h;
    }
    return nullptr;
  }
};

PullError unreachable() { return PullError::net(qor_net::error::NetError::no_address()); }

// Bytes follow from the counts at 100 a photo: report(3, 2, false) has 300 bytes asked and 200
// copied. The fields not set here keep their defaults.
PullReport report(std::uint64_t asked, std::uint64_t copied, bool complete) {
  PullReport r;
  r.asked = asked;
  r.asked_bytes = asked * 100;
  r.copied = copied;
  r.copied_bytes = copied * 100;
  r.complete = complete;
  return r;
}

class ScriptedPull final : public MovePull {
 public:
  // Takes its own copy of the script at the dial, so a change made after that counts from the next
  // dial on.
  explicit ScriptedPull(HomeScript script) : script_(std::move(script)) {}
  qor_async::asio::awaitable<std::expected<PullReport, PullError>> run(
      qor_transfer::replica::Progress progress) override {
    for (const auto& r : script_.progress) (*progress)(r);
    co_return script_.pull;
  }

 private:
  HomeScript script_;
};

// Plays one round against the World. It keeps no state of its own beyond the shared pointer, so
// what one round records is there for the next.
class ScriptedRound final : public MoveRound {
 public:
  explicit ScriptedRound(std::shared_ptr<World> world) : w_(std::move(world)) {}

  DeviceId device() const override { return w_->me; }
  std::optional<Role> role_of(const DeviceId& d) const override {
    const auto it = w_->roles.find(d);
    if (it == w_->roles.end()) return std::nullopt;
    return it->second;
  }
  // Filters by the current role and not by the scripts alone: a home whose role is erased drops
  // out of the list while its script stays in the deque.
  std::vector<std::pair<DeviceId, std::string>> other_homes() const override {
    std::vector<std::pair<DeviceId, std::string>> out;
    for (const auto& h : w_->homes) {
      if (role_of(h.id) == Role::photo_home) out.emplace_back(h.id, h.name);
    }
    return out;
  }
  qor_async::asio::awaitable<std::expected<void, PullError>> sync_record_with(
      const DeviceId& id) override {
    // The exchange that follows a dial of the same home.
    const bool second = w_->dialled == id;
    // Cleared at once, so the first exchange of the next round counts as one before a dial again.
    w_->dialled.reset();
    w_->syncs.push_back(id);
    auto* h = w_->home(id);
    // The failure after the pass is checked first, then the general one. The removal comes last,
    // so a failed exchange changes no role.
    if (second && h->second_sync_fails) co_return std::unexpected(unreachable());
    if (h->sync_error) co_return std::unexpected(*h->sync_error);
    if (h->leaves_on_sync) w_->roles.erase(id);
    co_return std::expected<void, PullError>{};
  }
  qor_async::asio::awaitable<std::expected<std::unique_ptr<MovePull>, PullError>> dial(
      const DeviceId& id) override {
    using Out = std::expected<std::unique_ptr<MovePull>, PullError>;
    // Recorded before the scripted error is looked at, so dials that fail are counted as well.
    w_->dials.push_back(id);
    w_->dialled = id;
    const auto* h = w_->home(id);
    if (h->dial_error) co_return Out(std::unexpect, *h->dial_error);
    co_return Out(std::make_unique<ScriptedPull>(*h));
  }
  void save_addresses() override { ++w_->saves; }

 private:
  std::shared_ptr<World> w_;
};

// Runs the pull task on a test loop with a manual clock, so time passes only through wait. The
// order of the members matters: the bus needs the clock, the receiver the bus and env both, and
// the task, declared last, is destroyed first.
class Harness {
 public:
  // Without this role the task would end by itself, as the last test shows, before any pull could
  // be seen.
  Harness() { world->roles[world->me] = Role::photo_home; }
  ~Harness() {
    // Drained after the abort, so the cancelled coroutine unwinds while the loop, the world and
    // the environment still exist.
    task.abort();
    loop.drain();
  }

  // The harness keeps env after giving it to the task, and the tests read through env.moves what
  // the task wrote there. The drain brings the task to its first wait.
  void start() {
    MoveUpgrade upgrade = [w = world]() -> std::unique_ptr<MoveRound> {
      if (w->gone) return nullptr;
      return std::make_unique<ScriptedRound>(w);
    };
    task = qor_async::spawn(loop.ex(), run_pulls_with(std::move(upgrade), env));
    loop.drain();
  }
  // Moving the clock makes timers due, and the drain then runs what they woke until the loop has
  // nothing ready.
  void wait(std::chrono::nanoseconds d) {
    clock->advance(d);
    loop.drain();
  }
  void first_round() {
    start();
    wait(kPullsFirstWait);
  }
  // The tests rely on a round saving the addresses once, even when there is no home to pull from.
  // That makes the saves a measure for rounds without dials too.
  int rounds() const { return world->saves; }
  // Pins the wait from both sides. For a wait of one minute, nothing may happen at 59.999 seconds
  // and one round must have run a millisecond later.
  void expect_next_round_after(std::chrono::nanoseconds d) {
    const int before = rounds();
    wait(d - 1ms);
    EXPECT_EQ(rounds(), before) << "a round came early";
    wait(1ms);
    EXPECT_EQ(rounds(), before + 1) << "no round when due";
  }
  // The new home is a Photo home whose pass is complete with nothing to copy, so it is done after
  // one pull unless the test scripts otherwise.
  HomeScript& add_home(std::uint8_t fill, std::string name) {
    HomeScript h;
    h.id = device(fill);
    h.name = std::move(name);
    h.pull = report(0, 0, true);
    world->roles[h.id] = Role::photo_home;
    world->homes.push_back(std::move(h));
    return world->homes.back();
  }
  PullLive entry(const DeviceId& id) const { return env.moves.pulls().at(id); }
  // The homes that "copy.changed" named since the last call.
  std::vector<std::string> copy_events() {
    std::vector<std::string> out;
    while (auto e = rx.try_recv()) {
      // Any other event type on the bus fails the test here, so this also checks that the pulls
      // send nothing else.
      EXPECT_EQ((*e)->type, "copy.changed");
      out.push_back((*e)->data.at("from_id").get<std::string>());
    }
    return out;
  }
  std::vector<qor_testkit::LoggedEvent> logged(std::string_view message) {
    std::vector<qor_testkit::LoggedEvent> out;
    for (auto& e : log.with_message(message)) {
      if (e.target == "qor_api::moving") out.push_back(std::move(e));
    }
    return out;
  }

  // The log capture is shared by the whole process. It is cleared as the harness is built, so
  // lines of an earlier test or loop pass are not counted.
  qor_testkit::LogCapture& log = []() -> qor_testkit::LogCapture& {
    auto& l = qor_testkit::LogCapture::get();
    l.clear();
    return l;
  }();
  qor_async::TestLoop loop;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock);
  qor_api::events::Receiver rx = bus->subscribe();
  PullsEnv env{
      Moves{}, bus, clock,
      qor_transfer::sleep_guard::SleepGuard::start_with(clock, std::make_unique<NoPower>())};
  std::shared_ptr<World> world = std::make_shared<World>();
  qor_async::JoinHandle<void> task;
};

// With no other home there is no exchange, no dial and no event, yet the round still runs and sets
// the idle wait.
TEST(MovePulls, ASinglePhotoHomePullsNothingSavesTheAddressesAndWaitsFiveMinutes) {
  Harness h;
  h.start();
  h.wait(kPullsFirstWait - 1ms);
  EXPECT_EQ(h.rounds(), 0);
  h.wait(1ms);
  EXPECT_EQ(h.rounds(), 1);
  EXPECT_TRUE(h.world->syncs.empty());
  EXPECT_TRUE(h.world->dials.empty());
  EXPECT_TRUE(h.env.moves.pulls().empty());
  EXPECT_FALSE(h.env.moves.in_flight());
  h.expect_next_round_after(kPullsIdleWait);
  h.expect_next_round_after(kPullsIdleWait);
  EXPECT_TRUE(h.copy_events().empty());
  EXPECT_FALSE(h.task.is_finished());
}

// Four events come from one pull: one when copying starts, two for the scripted reports and one
// for the end.
TEST(MovePulls, ACompletePassIsDoneAndNeverPulledAgain) {
  Harness h;
  auto& old_home = h.add_home(0x22, "Old iMac");
  old_home.progress = {report(3, 0, false), report(3, 2, false)};
  old_home.pull = report(3, 3, true);
  h.first_round();
  EXPECT_EQ(h.world->dials, std::vector<DeviceId>{old_home.id});
  // Exchanged before and after the pass.
  EXPECT_EQ(h.world->syncs, (std::vector<DeviceId>{old_home.id, old_home.id}));
  const PullLive live = h.entry(old_home.id);
  EXPECT_EQ(live.name, "Old iMac");
  EXPECT_EQ(live.state, "done");
  EXPECT_EQ(live.report, report(3, 3, true));
  // Copying, each report, the end: reports are not thinned.
  EXPECT_EQ(h.copy_events(), std::vector<std::string>(4, old_home.id.text()));
  EXPECT_FALSE(h.env.moves.in_flight());

  // The other computer is still a Photo home: it is not pulled again.
  h.expect_next_round_after(kPullsIdleWait);
  h.expect_next_round_after(kPullsIdleWait);
  EXPECT_EQ(h.world->dials.size(), 1U);
  EXPECT_EQ(h.world->syncs.size(), 2U);
}

// A pass that ran but left photos behind is no failure, so nothing is logged as not run. The home
// still keeps the short wait and gets a dial in the next round.
TEST(MovePulls, AnIncompletePassIsWaitingAndTheNextRoundComesAfterAMinute) {
  Harness h;
  auto& old_home = h.add_home(0x22, "Old iMac");
  old_home.progress = {report(5, 1, false)};
  old_home.pull = report(5, 4, false);
  // A failed exchange after the pass changes nothing.
  old_home.second_sync_fails = true;
  h.first_round();
  EXPECT_EQ(h.entry(old_home.id).state, "waiting");
  EXPECT_EQ(h.entry(old_home.id).report, report(5, 4, false));
  EXPECT_TRUE(h.env.moves.in_flight());
  EXPECT_TRUE(h.logged(kPullNotRun).empty());
  h.expect_next_round_after(kPullsRetryWait);
  EXPECT_EQ(h.world->dials.size(), 2U);

  // Only one of five is copied in this pass, but the complete flag decides the state and not the
  // counts.
  old_home.pull = report(5, 1, true);
  h.expect_next_round_after(kPullsRetryWait);
  EXPECT_EQ(h.entry(old_home.id).state, "done");
  h.expect_next_round_after(kPullsIdleWait);
  // Two incomplete passes and the complete one make three dials. The round after the idle wait
  // adds none.
  EXPECT_EQ(h.world->dials.size(), 3U);
}

// Each case breaks the pull at a different step and gets its own harness. The result must be the
// same wherever it breaks.
TEST(MovePulls, EveryFailureOfAPullIsWaitingLoggedAndTriedAgainAfterAMinute) {
  const std::vector<std::pair<std::string, std::function<void(HomeScript&)>>> cases = {
      {"the record exchange", [](HomeScript& s) { s.sync_error = unreachable(); }},
      {"the dial", [](HomeScript& s) { s.dial_error = unreachable(); }},
      {"the home's refusal",
       [](HomeScript& s) {
         s.pull = std::unexpected(PullError::refused(qor_net::codes::ErrorCode::role_not_allowed));
       }},
      {"a pass that breaks off",
       [](HomeScript& s) {
         s.progress = {report(4, 1, false)};
         s.pull = std::unexpected(PullError::protocol("the stream ended"));
       }},
  };
  for (const auto& [what, script] : cases) {
    SCOPED_TRACE(what);
    Harness h;
    auto& broken = h.add_home(0x22, "Old iMac");
    script(broken);
    // Added after the failing home, so it is reached only if the round goes on past the failure.
    auto& fine = h.add_home(0x33, "Laptop");
    fine.pull = report(1, 1, true);
    h.first_round();
    const PullLive live = h.entry(broken.id);
    EXPECT_EQ(live.state, "waiting");
    EXPECT_EQ(live.name, "Old iMac");
    const auto lines = h.logged(kPullNotRun);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, qor_applog::Level::Info);
    EXPECT_EQ(lines[0].fields.at("home"), broken.id.short_text());
    EXPECT_FALSE(lines[0].fields.at("error").empty());
    // The other home of the round still ran.
    EXPECT_EQ(h.entry(fine.id).state, "done");
    const auto events = h.copy_events();
    ASSERT_FALSE(events.empty());
    // How many events the failing home sends depends on the case, so only its presence among them
    // is checked.
    EXPECT_NE(std::find(events.begin(), events.end(), broken.id.text()), events.end());
    EXPECT_TRUE(h.env.moves.in_flight());
    // One waiting home is enough for the short wait, though the other one is done.
    h.expect_next_round_after(kPullsRetryWait);
  }
}

// A home that removed itself has nothing left to give, so the waiting entry turns to done on the
// strength of the record alone.
TEST(MovePulls, TheOldHomesRemovalByRecordExchangeIsDoneWithoutADial) {
  Harness h;
  auto& old_home = h.add_home(0x22, "Old iMac");
  old_home.pull = report(2, 1, false);
  h.first_round();
  EXPECT_EQ(h.entry(old_home.id).state, "waiting");
  // Drains the events of the first round, so the empty check further down speaks only of the round
  // with the removal.
  h.copy_events();

  // Meanwhile the old computer wrote its own removal; the exchange brings it.
  old_home.leaves_on_sync = true;
  h.expect_next_round_after(kPullsRetryWait);
  EXPECT_EQ(h.world->dials.size(), 1U);
  EXPECT_EQ(h.entry(old_home.id).state, "done");
  EXPECT_EQ(h.entry(old_home.id).name, "Old iMac");
  EXPECT_TRUE(h.copy_events().empty());
  EXPECT_FALSE(h.env.moves.in_flight());
  // It is no Photo home any more: no round asks it again.
  h.expect_next_round_after(kPullsIdleWait);
  // Two exchanges belong to the first round, before and after its pass, and one to the round that
  // learned of the removal.
  EXPECT_EQ(h.world->syncs.size(), 3U);
}

// The role and the handles are looked at anew for a round, so a change made during the wait ends
// the task when the wait is over.
TEST(MovePulls, TheTaskEndsOnceThisComputerIsNoPhotoHomeOrItsHandlesAreGone) {
  for (const auto& what : {"no Photo home", "no member", "gone"}) {
    SCOPED_TRACE(what);
    Harness h;
    h.add_home(0x22, "Old iMac");
    h.first_round();
    ASSERT_FALSE(h.task.is_finished());
    if (std::string(what) == "no Photo home") h.world->roles[h.world->me] = Role::mirror;
    if (std::string(what) == "no member") h.world->roles.erase(h.world->me);
    if (std::string(what) == "gone") h.world->gone = true;
    const int before = h.rounds();
    // The scripted home was done after its first pull, so the idle wait is the one running now.
    h.wait(kPullsIdleWait);
    EXPECT_TRUE(h.task.is_finished());
    // The task ends before the round would save the addresses, so the count stands still.
    EXPECT_EQ(h.rounds(), before);
  }
}

}  // namespace
}  // namespace move_pulls_test
