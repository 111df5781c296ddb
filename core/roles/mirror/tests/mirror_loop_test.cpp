// The Mirror role loop on a manual clock with scripted Photo homes: when a
// round comes, what one pass leaves in `Live`, the family record and the
// log, and when the task ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/api/events/bus.hpp"
#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/roles/mirror/mirror_loop.hpp"
#include "qor/testkit/log_capture.hpp"

namespace mirror_loop_test {
namespace {

using namespace std::chrono_literals;
using namespace qor_roles::mirror;
using qor_record::body::ComputerMirrorStatus;

DeviceId device(std::uint8_t fill) {
  DeviceId d;
  d.bytes.fill(fill);
  return d;
}

struct HomeScript {
  DeviceId id;
  std::string name;
  // Empty means the record no longer names this home.
  std::optional<Role> role = Role::photo_home;
  // The first exchange of each pass fails with this.
  std::optional<PullError> sync_error;
  // The first exchange brings this role (none: the home was removed).
  bool role_changes = false;
  std::optional<Role> role_after;
  std::optional<PullError> dial_error;
  std::vector<PullReport> progress;
  std::expected<PullReport, PullError> pull = PullReport{};
};

// What the scripted node and library hold, and what the loop asked of them.
struct World {
  DeviceId me = device(0x33);
  std::optional<Role> my_role = Role::mirror;
  std::vector<HomeScript> homes;
  std::optional<RecordedStatus> status;
  // Number of photos and their bytes; empty when the library cannot tell.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> totals = std::make_pair(7, 7'000);
  std::optional<std::string> append_refusal;
  bool gone = false;

  // Goes up when a round's handles are made and down when they are destroyed, so zero during a
  // wait shows that the loop kept none.
  int rounds_alive = 0;
  std::vector<DeviceId> syncs;
  std::vector<DeviceId> dials;
  std::vector<bool> first_copies;
  std::vector<ComputerMirrorStatus> appended;
  int saves = 0;

  // Returns a pointer into `homes`, which adding a home may invalidate, or null for an unknown id.
  HomeScript* home(const DeviceId& id) {
    for (auto& h : homes) {
      if (h.id == id) return &h;
    }
    return nullptr;
  }
};

class ScriptedPull final : public MirrorPull {
 public:
  ScriptedPull(std::shared_ptr<World> world, HomeScript script)
      : world_(std::move(world)), script_(std::move(script)) {}
  qor_async::asio::awaitable<std::expected<PullReport, PullError>> run(
      bool first_copy, qor_transfer::replica::Progress progress) override {
    world_->first_copies.push_back(first_copy);
    // The reports are all given before the result, within the same step, so a test sees them in
    // order and none after the end.
    for (const auto& r : script_.progress) (*progress)(r);
    co_return script_.pull;
  }

 private:
  std::shared_ptr<World> world_;
  HomeScript script_;
};

class ScriptedRound final : public MirrorRound {
 public:
  explicit ScriptedRound(std::shared_ptr<World> world) : w_(std::move(world)) {
    ++w_->rounds_alive;
  }
  ~ScriptedRound() override { --w_->rounds_alive; }

  DeviceId device() const override { return w_->me; }
  // This computer's own role is kept apart from the homes' roles, so the loop can be told that it
  // is no Mirror while the homes stay as they are.
  std::optional<Role> role_of(const DeviceId& d) const override {
    if (d == w_->me) return w_->my_role;
    const auto* h = w_->home(d);
    return h == nullptr ? std::nullopt : h->role;
  }
  std::vector<std::pair<DeviceId, std::string>> photo_homes() const override {
    std::vector<std::pair<DeviceId, std::string>> out;
    for (const auto& h : w_->homes) {
      // A home whose role was changed by an exchange is no longer offered, so the next round does
      // not try it again.
      if (h.role == Role::photo_home) out.emplace_back(h.id, h.name);
    }
    return out;
  }
  std::optional<RecordedStatus> own_status() const override { return w_->status; }
  qor_async::asio::awaitable<std::expected<void, PullError>> sync_record_with(
      const DeviceId& d) override {
    // Noted before the scripted error, so a failed exchange counts as tried.
    w_->syncs.push_back(d);
    auto* h = w_->home(d);
    if (h->sync_error) co_return std::unexpected(*h->sync_error);
    // The change arrives only with a successful exchange, as news in the record would. The loop
    // sees it if it asks for the role again afterwards.
    if (h->role_changes) h->role = h->role_after;
    co_return std::expected<void, PullError>{};
  }
  qor_async::asio::awaitable<std::expected<std::unique_ptr<MirrorPull>, PullError>> dial(
      const DeviceId& d) override {
    using Out = std::expected<std::unique_ptr<MirrorPull>, PullError>;
    w_->dials.push_back(d);
    const auto* h = w_->home(d);
    if (h->dial_error) co_return Out(std::unexpect, *h->dial_error);
    // The pull gets a copy of the script, so it does not depend on where the home lies in the
    // list.
    co_return Out(std::make_unique<ScriptedPull>(w_, *h));
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> photo_totals() const override {
    return w_->totals;
  }
  std::expected<void, std::string> append_status(const ComputerMirrorStatus& st) override {
    // A refusal returns before anything is stored, so neither `appended` nor `status` shows the
    // attempt.
    if (w_->append_refusal) return std::unexpected(*w_->append_refusal);
    w_->appended.push_back(st);
    // The appended status becomes the one that `own_status` returns, which is what makes the
    // following pass no first copy.
    w_->status = RecordedStatus{st.complete_ms, st.files, st.bytes};
    return {};
  }
  void save_addresses() override { ++w_->saves; }

 private:
  std::shared_ptr<World> w_;
};

// Copied equals asked and `complete` is set. `listing_ms` is the time the loop should record as
// the completion time.
PullReport complete_report(std::uint64_t at_ms) {
  PullReport r;
  r.asked = 3;
  r.copied = 3;
  r.listing_ms = at_ms;
  r.complete = true;
  return r;
}

PullError unreachable() { return PullError::net(qor_net::error::NetError::no_address()); }

// A computer whose power cannot be held: the guard records and holds nothing.
class NoPower final : public qor_sleep_inhibit::PowerSystem {
 public:
  bool available() override { return false; }
  qor_sleep_inhibit::PowerSource on_battery() override { return {}; }
  std::expected<void, std::string> hold() override { return {}; }
  std::expected<void, std::string> release() override { return {}; }
};

// One loop on its own manual clock, bus and scripted world.
class Harness {
 public:
  // The drain lets the aborted task unwind while the members it uses are still there.
  ~Harness() {
    task.abort();
    loop.drain();
  }

  // Kept out of the constructor so that a test can fill the world, or leave a wake-up, before the
  // loop runs.
  void start() {
    // Holds a share of the world and makes new handles for each round. Null tells the loop that
    // its node or library is gone.
    MirrorUpgrade upgrade = [w = world]() -> std::unique_ptr<MirrorRound> {
      if (w->gone) return nullptr;
      return std::make_unique<ScriptedRound>(w);
    };
    // Reads `wake_wins` when the coin is tossed and not when the loop starts.
    WakeCoin coin = [this] { return wake_wins; };
    task = qor_async::spawn(loop.ex(), run_mirror_with(std::move(upgrade), env, std::move(coin)));
    // Lets the loop set its first timer before a test moves the clock.
    loop.drain();
  }
  void wait(std::chrono::nanoseconds d) {
    clock->advance(d);
    loop.drain();
  }
  // The first round, three seconds after the start.
  void first_round() {
    start();
    wait(kMirrorFirstWait);
  }
  // The states that "mirror.changed" carried since the last call.
  std::vector<std::string> changed_states() {
    loop.drain();
    std::vector<std::string> out;
    while (auto e = rx.try_recv()) {
      // Other event types are taken out and dropped, so a second call returns only later changes.
      if ((*e)->type == "mirror.changed") out.push_back((*e)->data.at("state").get<std::string>());
    }
    return out;
  }
  // Rounds run so far: each ends with the address book saved.
  int rounds() const { return world->saves; }
  // The next round comes exactly `d` after now.
  void expect_next_round_after(std::chrono::nanoseconds d) {
    // The manual clock stands still while a round runs, so the time counted from here is the whole
    // wait since that round.
    const int before = rounds();
    wait(d - 1ms);
    EXPECT_EQ(rounds(), before) << "a round came early";
    wait(1ms);
    // Exactly one more: a second round at the same moment would fail as well.
    EXPECT_EQ(rounds(), before + 1) << "no round when due";
  }
  std::vector<qor_testkit::LoggedEvent> logged(std::string_view message) {
    std::vector<qor_testkit::LoggedEvent> out;
    for (auto& e : log.with_message(message)) {
      if (e.target == "qor_api::computer_mirror") out.push_back(std::move(e));
    }
    return out;
  }
  // The reference points into a vector and may be invalid after the next call, so tests finish
  // with one home before they add another.
  HomeScript& add_home(std::uint8_t fill, std::string name) {
    HomeScript h;
    h.id = device(fill);
    h.name = std::move(name);
    world->homes.push_back(std::move(h));
    return world->homes.back();
  }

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
  // Built from `bus` and `clock`, which must therefore be declared above it.
  MirrorEnv env{
      Mirrors{}, bus, clock,
      qor_transfer::sleep_guard::SleepGuard::start_with(clock, std::make_unique<NoPower>())};
  std::shared_ptr<World> world = std::make_shared<World>();
  bool wake_wins = true;
  // Last, so that it is destroyed before everything it runs on.
  qor_async::JoinHandle<void> task;
};

// A round counts even with nobody to talk to: it saves the addresses, publishes nothing, and the
// task goes on.
TEST(MirrorLoop, WithoutAPhotoHomeARoundSavesTheAddressesAndWaitsFiveMinutes) {
  Harness h;
  h.first_round();
  EXPECT_EQ(h.rounds(), 1);
  EXPECT_TRUE(h.world->syncs.empty());
  EXPECT_TRUE(h.changed_states().empty());
  EXPECT_EQ(h.world->rounds_alive, 0) << "the node and the library are held across the wait";
  h.expect_next_round_after(kMirrorIdleWait);
  EXPECT_FALSE(h.task.is_finished());
}

TEST(MirrorLoop, TheFirstRoundWaitsThreeSecondsAndAnEarlierCopyNowEndsTheWaitAfterIt) {
  Harness h;
  // Given before the loop starts, so it has to be kept until somebody waits for it.
  h.env.mirrors.wake().notify_one();
  h.start();
  h.wait(kMirrorFirstWait - 1ms);
  EXPECT_EQ(h.rounds(), 0);
  h.wait(1ms);
  // The stored wake-up ends the wait after the first round at once, and
  // counts once.
  EXPECT_EQ(h.rounds(), 2);
  // Had the wake-up been counted twice, a third round would have come at once and this wait would
  // find no quiet.
  h.expect_next_round_after(kMirrorIdleWait);
}

// What one pass leaves, by the final report of its pull.
struct PassEnd {
  const char* name;
  PullReport report;
  // Expected both in `Live` and as the last state told on the bus.
  const char* state;
  std::optional<std::string> reason;
  // The idle wait follows only a complete pass; every other end in the table leaves work to do and
  // takes the shorter wait.
  std::chrono::seconds next;
};

// A fixed time unlike the test clock's, so a completion time taken from the listing can be told
// from one taken from the clock.
constexpr std::uint64_t kListedMs = 1'780'000'123'000;

// Starts from a pass that copied 1 of 4 photos, and `set` then adds the one thing that kept it
// from completing. A plain function pointer is enough because the lambdas capture nothing.
PullReport ended(void (*set)(PullReport&)) {
  PullReport r;
  r.asked = 4;
  r.copied = 1;
  r.listing_ms = kListedMs;
  set(r);
  return r;
}

TEST(MirrorLoop, AFinalReportSetsTheLiveStateTheRecordAndTheNextWait) {
  // A relayed first copy, a mass change and the rest each have their own reason word. A full disk
  // and failed files share "not_complete", as both leave an ordinary unfinished copy.
  const PassEnd cases[] = {
      {"complete", complete_report(kListedMs), "up_to_date", std::nullopt, kMirrorIdleWait},
      {"relayed first copy", ended([](PullReport& r) { r.relayed = true; }), "needs_direct",
       "direct_only", kMirrorWorkLeftWait},
      {"guard", ended([](PullReport& r) { r.mass_change = true; }), "paused_by_guard",
       "mass_change", kMirrorWorkLeftWait},
      {"disk full", ended([](PullReport& r) { r.disk_full = true; }), "waiting", "not_complete",
       kMirrorWorkLeftWait},
      {"failed files", ended([](PullReport& r) { r.failed = 2; }), "waiting", "not_complete",
       kMirrorWorkLeftWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The reference stays good to the end of the case because no second home is added.
    auto& home = h.add_home(0x44, "Study");
    PullReport halfway;
    halfway.asked = 4;
    home.progress = {halfway};
    home.pull = c.report;
    h.first_round();

    const Live live = h.env.mirrors.live();
    EXPECT_EQ(live.state, c.state);
    EXPECT_EQ(live.reason, c.reason);
    // The whole final report is kept, replacing the halfway one from the progress call.
    EXPECT_EQ(live.report, c.report);
    EXPECT_EQ(live.passes, 1U);
    ASSERT_TRUE(live.from.has_value());
    EXPECT_EQ(live.from->first, home.id);
    EXPECT_EQ(live.from->second, "Study");
    // Copying, the one progress report, and the round's own after the pass.
    EXPECT_EQ(h.changed_states(), (std::vector<std::string>{"copying", "copying", c.state}));
    // True because `status` is empty at the start, so there is no recorded copy.
    EXPECT_EQ(h.world->first_copies, std::vector<bool>{true});
    // The record is exchanged before the pull and again after it.
    EXPECT_EQ(h.world->syncs, (std::vector<DeviceId>{home.id, home.id}));
    if (c.report.complete) {
      // The time of the listing and not of the pass's end: photos added after the listing are not
      // covered by this copy.
      EXPECT_EQ(live.last_complete_ms, kListedMs);
      ASSERT_EQ(h.world->appended.size(), 1U);
      const auto& st = h.world->appended[0];
      EXPECT_EQ(st.device, h.world->me);
      EXPECT_EQ(st.complete_ms, kListedMs);
      // The totals come from the library, 7 photos and 7'000 bytes, and not from the report, which
      // says 3 were copied.
      EXPECT_EQ(st.files, 7U);
      EXPECT_EQ(st.bytes, 7'000U);
      EXPECT_EQ(st.skipped, 0U);
    } else {
      EXPECT_EQ(live.last_complete_ms, std::nullopt);
      EXPECT_TRUE(h.world->appended.empty());
    }
    EXPECT_EQ(h.world->rounds_alive, 0);
    h.expect_next_round_after(c.next);
    // A recorded status makes every later pass no first copy.
    EXPECT_EQ(h.world->first_copies, (std::vector<bool>{true, !c.report.complete}));
    EXPECT_EQ(h.env.mirrors.live().passes, 2U);
  }
}

// Unreadable totals do not hold back the status: it is still appended, with zeros for the photos
// and bytes.
TEST(MirrorLoop, TotalsThatCannotBeReadAreRecordedAsNothing) {
  Harness h;
  h.add_home(0x44, "Study").pull = complete_report(kListedMs);
  h.world->totals.reset();
  h.first_round();
  ASSERT_EQ(h.world->appended.size(), 1U);
  EXPECT_EQ(h.world->appended[0].files, 0U);
  EXPECT_EQ(h.world->appended[0].bytes, 0U);
}

// The copy itself is complete, so a refused entry changes neither the state nor the idle wait. It
// leaves one warning with the refusal's text.
TEST(MirrorLoop, ARefusedStatusIsLoggedAndThePassStillCountsComplete) {
  Harness h;
  h.add_home(0x44, "Study").pull = complete_report(kListedMs);
  h.world->append_refusal = "clock skew: own entries wait an hour";
  h.first_round();
  EXPECT_TRUE(h.world->appended.empty());
  const auto warned = h.logged(kStatusNotWritten);
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned[0].level, qor_applog::Level::Warn);
  EXPECT_EQ(warned[0].fields.at("error"), "clock skew: own entries wait an hour");
  EXPECT_EQ(h.env.mirrors.live().state, "up_to_date");
  h.expect_next_round_after(kMirrorIdleWait);
}

TEST(MirrorLoop, AGuardResolvedWithContinueWakesTheLoopAndKeepPausedDoesNot) {
  Harness h;
  h.add_home(0x44, "Study").pull = ended([](PullReport& r) { r.mass_change = true; });
  h.first_round();
  EXPECT_EQ(h.env.mirrors.live().state, "paused_by_guard");
  // "keep_paused" leaves the wake alone: the minute runs out as usual.
  h.wait(30s);
  // Half of the minute has passed with no wake-up, so there is still only the first round.
  EXPECT_EQ(h.rounds(), 1);
  // "continue" wakes the loop.
  h.env.mirrors.wake().notify_one();
  h.loop.drain();
  // The clock has not moved since the check above, so only the wake-up can have brought this
  // round.
  EXPECT_EQ(h.rounds(), 2);
}

// How a pass with the first home fails, and what the round tells of it.
struct FirstHomeFails {
  const char* name;
  void (*script)(HomeScript&);
  // A failed exchange ends the pass before dialling, so only the second home is dialled. A failed
  // dial or pull comes later and gives two.
  std::size_t dials;  // of both homes
};

// The failed home comes first in the list, so the second can only be reached if the failure does
// not end the round.
TEST(MirrorLoop, AFailedPassWithOneHomeStillLetsTheNextRun) {
  const FirstHomeFails cases[] = {
      {"exchange", [](HomeScript& s) { s.sync_error = unreachable(); }, 1},
      {"dial", [](HomeScript& s) { s.dial_error = unreachable(); }, 2},
      {"pull", [](HomeScript& s) { s.pull = std::unexpected(PullError::protocol("junk")); }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The script is applied within the same statement, before the next `add_home` may move the
    // list.
    c.script(h.add_home(0x44, "Attic"));
    h.add_home(0x55, "Study").pull = complete_report(kListedMs);
    const DeviceId first = h.world->homes[0].id;
    // Compared as strings, since comparing the two character pointers would not compare the text.
    const std::string error =
        c.name == std::string("pull") ? "protocol: junk" : unreachable().message();
    h.first_round();

    EXPECT_EQ(h.world->dials.size(), c.dials);
    const auto told = h.logged(kPassNotRun);
    ASSERT_EQ(told.size(), 1U);
    EXPECT_EQ(told[0].level, qor_applog::Level::Info);
    EXPECT_EQ(told[0].fields.at("home"), first.short_text());
    EXPECT_EQ(told[0].fields.at("error"), error);
    // The second pass ran and its end is what the page sees.
    ASSERT_EQ(h.world->appended.size(), 1U);
    const Live live = h.env.mirrors.live();
    EXPECT_EQ(live.state, "up_to_date");
    EXPECT_EQ(live.from->second, "Study");
    const auto states = h.changed_states();
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(states.back(), "up_to_date");
    // The first home's failure was shown for a while; the second pass then replaced it, as the
    // last state tells.
    EXPECT_NE(std::find(states.begin(), states.end(), "waiting"), states.end());
    // One failed home is enough for the shorter wait, even though the other home's pass was
    // complete.
    h.expect_next_round_after(kMirrorWorkLeftWait);
  }
}

TEST(MirrorLoop, AFailedPassShowsWaitingWithTheErrorAndTheHome) {
  Harness h;
  h.add_home(0x44, "Attic").dial_error = unreachable();
  h.first_round();
  const Live live = h.env.mirrors.live();
  EXPECT_EQ(live.state, "waiting");
  EXPECT_EQ(live.reason, unreachable().message());
  ASSERT_TRUE(live.from.has_value());
  EXPECT_EQ(live.from->first, device(0x44));
  // Only a pass that ran to a report is counted, so the failed dial leaves this at zero.
  EXPECT_EQ(live.passes, 0U);
  // No "copying" before it: that state is told only once a home has been reached.
  EXPECT_EQ(h.changed_states(), std::vector<std::string>{"waiting"});
  h.expect_next_round_after(kMirrorWorkLeftWait);
}

// The exchange succeeds and brings the news that this home is no Photo home any more. The role is
// checked again before dialling, so there is no dial, no log line and no second exchange.
TEST(MirrorLoop, AHomeTheExchangeShowsGoneIsSkippedQuietly) {
  const std::optional<Role> after[] = {std::nullopt, Role::viewer, Role::mirror};
  for (const auto& role : after) {
    Harness h;
    auto& home = h.add_home(0x44, "Attic");
    home.role_changes = true;
    home.role_after = role;
    h.first_round();
    EXPECT_EQ(h.world->syncs.size(), 1U);
    EXPECT_TRUE(h.world->dials.empty());
    EXPECT_TRUE(h.logged(kPassNotRun).empty());
    const Live live = h.env.mirrors.live();
    EXPECT_EQ(live.state, "waiting");
    // Unlike a failed pass, this leaves neither an error nor a home to show.
    EXPECT_EQ(live.reason, std::nullopt);
    EXPECT_EQ(live.from, std::nullopt);
    EXPECT_EQ(live.passes, 0U);
    EXPECT_EQ(h.changed_states(), std::vector<std::string>{"waiting"});
    // There is nothing to retry, so the idle wait applies and not the shorter one.
    h.expect_next_round_after(kMirrorIdleWait);
  }
}

TEST(MirrorLoop, TheTaskEndsAtTheNextRoundOnceThisComputerIsNoMirror) {
  struct Case {
    // A changed role, a removal and lost handles are found by different checks but must end the
    // task at the same moment.
    const char* name;
    void (*change)(World&);
  };
  const Case cases[] = {
      {"viewer", [](World& w) { w.my_role = Role::viewer; }},
      {"removed", [](World& w) { w.my_role.reset(); }},
      {"node or library gone", [](World& w) { w.gone = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.add_home(0x44, "Study").pull = complete_report(kListedMs);
    h.first_round();
    EXPECT_EQ(h.world->dials.size(), 1U);
    c.change(*h.world);
    h.wait(kMirrorIdleWait - 1ms);
    EXPECT_FALSE(h.task.is_finished()) << "the round's wait is not cut short";
    h.wait(1ms);
    EXPECT_TRUE(h.task.is_finished());
    EXPECT_EQ(h.world->dials.size(), 1U);
    // The last round gave up before its end, so it saved no addresses and is not counted.
    EXPECT_EQ(h.rounds(), 1);
  }
}

// The waiting loop takes the wake-up, finds no node and ends. It has to put the wake-up back, or
// the request would be used up without a copy being made.
TEST(MirrorLoop, ALoopWhoseNodeIsGoneHandsACopyNowOnToTheNextLoop) {
  Harness h;
  h.first_round();
  h.world->gone = true;
  h.env.mirrors.wake().notify_one();
  h.loop.drain();
  EXPECT_TRUE(h.task.is_finished());
  // Taking succeeds only if a wake-up is stored, so this proves it was put back.
  EXPECT_TRUE(h.env.mirrors.wake().try_take()) << "the copy-now was lost with the old loop";
}

TEST(MirrorLoop, EachProgressReportIsCopiedAndTold) {
  Harness h;
  auto& home = h.add_home(0x44, "Study");
  PullReport a;
  a.asked = 10;
  // Copied from `a`, so it keeps the 10 asked and changes only the copied count.
  PullReport b = a;
  b.copied = 4;
  home.progress = {a, b};
  home.pull = ended([](PullReport& r) { r.failed = 1; });
  h.first_round();
  // One "copying" for the start of the pull and one for each of the two reports, even though the
  // state word stays the same; then the end of the pass.
  EXPECT_EQ(h.changed_states(),
            (std::vector<std::string>{"copying", "copying", "copying", "waiting"}));
}

// The wait after a round: the timer, the wake, or both at once, when the
// coin chooses and the other is dropped.
TEST(MirrorWait, TheCoinDecidesOnlyWhenTheTimerAndTheWakeAreReadyTogether) {
  struct Case {
    const char* name;
    // Measured against the 60 seconds given to `wait_next`, so 60s makes the timer due and 10s
    // does not.
    std::chrono::seconds advance;
    bool wake;
    bool coin;
    Woken woken;
    // How often the coin may be tossed: once when both are ready, and not at all when one of them
    // is.
    int coins;
  };
  const Case cases[] = {
      {"timer", 60s, false, true, Woken::timer, 0},
      {"wake", 10s, true, false, Woken::wake, 0},
      {"both, coin for the wake", 60s, true, true, Woken::wake, 1},
      {"both, coin for the timer", 60s, true, false, Woken::timer, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    int coins = 0;
    WakeCoin coin = [&coins, wins = c.coin] {
      ++coins;
      return wins;
    };
    std::optional<Woken> woken;
    // Only `wait_next` is run here; the harness's own loop is not started, so nobody else can take
    // the wake-up.
    auto waiting =
        qor_async::spawn(h.loop.ex(),
                         [](MirrorEnv env, WakeCoin coin,
                            std::optional<Woken>* out) -> qor_async::asio::awaitable<void> {
                           auto w = wait_next(std::move(env), 60s, std::move(coin));
                           *out = co_await std::move(w);
                         }(h.env, coin, &woken));
    // The timer must be set before the clock moves, or it would count its 60 seconds from the
    // later time.
    h.loop.drain();
    h.clock->advance(c.advance);
    // Comes after the clock has moved but before the loop runs again, so in the last two cases the
    // waiter finds both ready. The waiter's copy of `env` shares this wake with the harness.
    if (c.wake) h.env.mirrors.wake().notify_one();
    h.loop.drain();
    ASSERT_TRUE(woken.has_value());
    EXPECT_EQ(*woken, c.woken);
    EXPECT_EQ(coins, c.coins);
    // Holds for each case: a wake-up that won was used, and one that lost the toss was dropped, so
    // neither starts another round.
    EXPECT_FALSE(h.env.mirrors.wake().try_take()) << "a wake-up that lost is not kept";
  }
}

}  // namespace
}  // namespace mirror_loop_test
