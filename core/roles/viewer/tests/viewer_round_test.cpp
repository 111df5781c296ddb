// A Viewer's catalogue round with a scripted Photo home on a manual clock:
// which steps run, how many catalogue passes, when small previews are
// asked again, and what the round leaves in the live state and the log.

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
#include "qor/testkit/log_capture.hpp"
#include "scripted_viewer.hpp"

namespace viewer_round_test {
namespace {

using namespace std::chrono_literals;
using namespace scripted_viewer;

// A computer whose power cannot be held: the guard records and holds nothing.
class NoPower final : public qor_sleep_inhibit::PowerSystem {
 public:
  bool available() override { return false; }
  qor_sleep_inhibit::PowerSource on_battery() override { return {}; }
  // An empty `expected<void>` means success, so a hold or release asked of this system brings no
  // error into the round.
  std::expected<void, std::string> hold() override { return {}; }
  std::expected<void, std::string> release() override { return {}; }
};

// Far enough from zero that the tests can subtract up to 6,000,000 ms from it without the unsigned
// value wrapping.
constexpr std::uint64_t kStartMs = 1'780'000'000'000;

class Harness {
 public:
  // Each test starts with one home, which it scripts through `home()`.
  Harness() {
    add_home(0x44, "Study");
    // Looks the engine up at each call, so a test that resets `engine` after construction makes
    // the round find none.
    env.engine = [this]() -> std::shared_ptr<ViewerEngine> { return engine; };
  }

  HomeScript& add_home(std::uint8_t fill, std::string name) {
    HomeScript s;
    s.id = home_id(fill);
    s.name = std::move(name);
    world->homes.push_back(std::move(s));
    return world->homes.back();
  }
  // The home that `run` does its round with; homes added later are not used by it.
  HomeScript& home() { return world->homes.front(); }

  // Runs one round to its end without moving the clock. The answer has three outcomes: true for
  // complete, false for ended but not complete, and an error when a step failed.
  std::expected<bool, PullError> run() {
    std::optional<std::expected<bool, PullError>> out;
    auto task = qor_async::spawn(
        loop.ex(),
        [](Harness* h,
           std::optional<std::expected<bool, PullError>>* out) -> qor_async::asio::awaitable<void> {
          // Lives in the coroutine's frame, so it stays valid for the whole round that uses it by
          // reference.
          ScriptedRound round(h->world, h->env.live);
          auto running = viewer_round(h->env, round, h->home().id, h->home().name);
          *out = co_await std::move(running);
        }(this, &out));
    loop.drain();
    EXPECT_TRUE(out.has_value()) << "the round did not end";
    // Gives the caller an error instead of reading an empty optional when the round is still
    // waiting for something.
    if (!out) return std::unexpected(PullError::protocol("did not end"));
    return *out;
  }
  // The states that "viewer.changed" carried since the last call.
  std::vector<std::string> changed_states() {
    std::vector<std::string> out;
    while (auto e = rx.try_recv()) {
      if ((*e)->type == "viewer.changed") out.push_back((*e)->data.at("state").get<std::string>());
    }
    return out;
  }
  // Keeps only the Viewer's own target, since the shared capture may also hold the same message
  // from elsewhere.
  std::vector<qor_testkit::LoggedEvent> logged(std::string_view message) {
    std::vector<qor_testkit::LoggedEvent> out;
    for (auto& e : log.with_message(message)) {
      if (e.target == "qor_api::computer_viewer") out.push_back(std::move(e));
    }
    return out;
  }

  qor_testkit::LogCapture& log = []() -> qor_testkit::LogCapture& {
    auto& l = qor_testkit::LogCapture::get();
    l.clear();
    return l;
  }();
  qor_async::TestLoop loop;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared(kStartMs);
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock);
  qor_api::events::Receiver rx = bus->subscribe();
  // The sleep guard gets the same manual clock and the `NoPower` system, so a round does not touch
  // the real machine's power. The constructor sets `env.engine` afterwards.
  ViewerEnv env{
      ViewerLive{},
      bus,
      clock,
      {},
      qor_transfer::sleep_guard::SleepGuard::start_with(clock, std::make_unique<NoPower>())};
  std::shared_ptr<CountingEngine> engine = std::make_shared<CountingEngine>();
  std::shared_ptr<World> world = std::make_shared<World>();
};

// A report of one pass. It always names one new catalogue entry, so rounds of several passes can
// show that the arrival of photos is still told once.
PullReport pass(std::uint64_t wanted, std::uint64_t stored, bool complete = false) {
  PullReport r;
  r.small_previews_asked = wanted;
  r.small_previews = stored;
  r.catalogue_added = 1;
  r.complete = complete;
  return r;
}

TEST(ViewerRound, AHomeTurnedMirrorByTheExchangeEndsTheRoundCompleteAndUntouched) {
  Harness h;
  h.home().role_changes = true;
  h.home().role_after = Role::mirror;
  // Would show as a "waiting" event if the round went on to the carried photos. The role is
  // checked right after the first exchange, so the freed photos are not even looked at.
  h.home().freed = 3;
  const Live before = h.env.live.live();
  const auto out = h.run();
  ASSERT_TRUE(out.has_value());
  // Complete, so that the role loop takes the long wait and does not retry a home that no longer
  // serves photos.
  EXPECT_TRUE(*out);
  EXPECT_EQ(h.world->syncs.size(), 1U);
  EXPECT_TRUE(h.world->dials.empty());
  EXPECT_EQ(h.world->cuts, 0);
  EXPECT_EQ(h.env.live.live(), before);
  EXPECT_TRUE(h.changed_states().empty());
}

TEST(ViewerRound, AFailedFirstExchangeEndsTheRoundWithItsError) {
  Harness h;
  h.home().sync_error = unreachable();
  const auto out = h.run();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error(), unreachable());
  EXPECT_TRUE(h.world->dials.empty());
  // The state from before the round: the announce of "syncing" comes only after the first exchange
  // has succeeded.
  EXPECT_EQ(h.env.live.live().state, "waiting");
}

// Freed photos are announced with the old state, before the round sets "syncing"; with none freed,
// that extra event is left out. A failed check costs one log line and nothing else: the home is
// still dialled and the round can still be complete.
TEST(ViewerRound, FreedCarriedPhotosAreToldBeforeSyncingAndAFailedCheckStillRunsThePass) {
  struct Case {
    const char* name;
    std::expected<std::uint64_t, PullError> freed;
    std::vector<std::string> first_states;
    std::size_t logged;
  };
  const Case cases[] = {
      {"freed two", 2, {"waiting", "syncing"}, 0},
      {"freed none", 0, {"syncing"}, 0},
      {"check failed", std::unexpected(unreachable()), {"syncing"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.home().freed = c.freed;
    const auto out = h.run();
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(*out);
    EXPECT_EQ(h.world->dials.size(), 1U);
    EXPECT_EQ(h.changed_states(), c.first_states);
    const auto told = h.logged(kCarryNotChecked);
    ASSERT_EQ(told.size(), c.logged);
    if (c.logged > 0) {
      EXPECT_EQ(told[0].level, qor_applog::Level::Info);
      EXPECT_EQ(told[0].fields.at("home"), h.home().id.short_text());
      EXPECT_EQ(told[0].fields.at("error"), unreachable().message());
    }
  }
}

// A pass asks when small previews are lacking and the last request is at least 600,000 ms old, was
// never made, or lies ahead of the clock. Without that last rule, a clock set back would hold
// requests off until it had caught up again.
TEST(ViewerRound, MissingSmallPreviewsAreAskedAtMostOnceInTenMinutes) {
  struct Case {
    const char* name;
    std::uint64_t lacking;
    std::optional<std::uint64_t> asked_ms;
    bool asks;
  };
  const Case cases[] = {
      {"none lacking, never asked", 0, std::nullopt, false},
      {"lacking, never asked", 5, std::nullopt, true},
      {"599999 ms ago", 5, kStartMs - 599'999, false},
      {"600000 ms ago", 5, kStartMs - 600'000, true},
      {"clock set back", 5, kStartMs + 1, true},
      {"none lacking, long ago", 0, kStartMs - 6'000'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.world->lacking = c.lacking;
    h.env.live.set([&](Live& live) { live.previews_asked_ms = c.asked_ms; });
    // Two passes: only the first may ask.
    h.home().passes = {pass(2000, 1), pass(10, 10, true)};
    ASSERT_TRUE(h.run().has_value());
    EXPECT_EQ(h.world->asks, (std::vector<bool>{c.asks, false}));
    // The time is written only when a request is made. Otherwise the old value stays, or the ten
    // minutes would start anew with each round.
    EXPECT_EQ(h.env.live.live().previews_asked_ms, c.asks ? kStartMs : c.asked_ms);
  }
}

// Another pass follows only if this one asked for 2,000 previews, stored at least one and met no
// full disk. Storing none would repeat without progress, and the round stops at 100 passes in any
// case.
TEST(ViewerRound, PassesFollowWhileOneFillsItsLimitAndStoresSomething) {
  struct Case {
    const char* name;
    std::vector<std::expected<PullReport, PullError>> ends;
    std::size_t passes;
  };
  PullReport full = pass(2000, 1);
  // With 2,000 wanted and 1 stored another pass would follow, so only the full disk can be what
  // stops this case.
  full.disk_full = true;
  const Case cases[] = {
      {"2000 wanted, 1 stored, then done", {pass(2000, 1), pass(5, 5, true)}, 2},
      {"1999 wanted", {pass(1999, 1999)}, 1},
      {"2000 wanted, none stored", {pass(2000, 0)}, 1},
      {"disk full", {full}, 1},
      {"always more", {pass(2000, 7)}, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.home().passes = c.ends;
    ASSERT_TRUE(h.run().has_value());
    EXPECT_EQ(h.world->dials.size(), c.passes) << "each pass dials a session of its own";
    // The live state holds the last pass's report, not a sum. The script repeats its last entry
    // when it runs out: for "always more" the index is min(100, 1) - 1 = 0.
    EXPECT_EQ(h.env.live.live().round_report, *c.ends[std::min(c.passes, c.ends.size()) - 1]);
    // The catalogue entries of all passes are told once.
    EXPECT_EQ(h.engine->arrived, 1);
  }
}

// A full disk is an outcome, not an error: the round answers false and sets its own state and
// reason. It skips the steps that need space or follow them and does not count as a pass, but
// still makes the second exchange.
TEST(ViewerRound, AFullDiskStopsTheRoundBeforeKeptPhotosAndTheCache) {
  Harness h;
  PullReport full;
  full.disk_full = true;
  h.home().passes = {full};
  h.world->kept_photos = {photo_hash(1)};
  const auto out = h.run();
  ASSERT_TRUE(out.has_value());
  EXPECT_FALSE(*out);
  const Live live = h.env.live.live();
  EXPECT_EQ(live.state, "disk_full");
  EXPECT_EQ(live.reason, "disk_full");
  EXPECT_EQ(live.passes, 0U);
  EXPECT_EQ(h.world->kept_steps, 0);
  EXPECT_TRUE(h.world->fetched.empty());
  EXPECT_EQ(h.world->cuts, 0);
  // The record is still exchanged after the pass.
  EXPECT_EQ(h.world->syncs.size(), 2U);
  EXPECT_EQ(h.changed_states(), std::vector<std::string>{"syncing"});
}

TEST(ViewerRound, WithTheEngineStateGoneKeptPhotosAreStillFetchedAndTheCacheCut) {
  Harness h;
  // Only the kept albums step needs the engine. It is skipped without making the round incomplete,
  // while single photos and the cache cut go on.
  h.engine.reset();
  h.world->kept_photos = {photo_hash(1), photo_hash(2)};
  h.world->cut = CacheCut{3, 3'000};
  const auto out = h.run();
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out);
  EXPECT_EQ(h.world->kept_steps, 0);
  EXPECT_EQ(h.world->fetched, (std::vector<Hash32>{photo_hash(1), photo_hash(2)}));
  EXPECT_EQ(h.world->cuts, 1);
  const auto cut = h.logged(kCacheCut);
  ASSERT_EQ(cut.size(), 1U);
  EXPECT_EQ(cut[0].fields.at("files"), "3");
  EXPECT_EQ(cut[0].fields.at("bytes"), "3000");
}

// The round is complete only if the pass, the kept albums and every kept photo are. When it is
// not, a state the album step left, such as "paused_by_guard", stays; otherwise the end writes
// "waiting" with "not_complete".
TEST(ViewerRound, TheOutcomeComesFromThePassTheKeptStepsAndTheStateTheyLeft) {
  struct Case {
    const char* name;
    bool pass_complete;
    bool kept_albums;
    // Changes the live state as the album step would when it stops early, so the test can see
    // whether the round's end overwrites it.
    std::function<void(Live&)> kept_leaves;
    bool photo_fails;
    bool complete;
    const char* state;
    std::optional<std::string> reason;
  };
  const auto paused = [](Live& live) {
    live.state = "paused_by_guard";
    live.reason = "mass_change";
  };
  const auto disk = [](Live& live) {
    live.state = "disk_full";
    live.reason = "disk_full";
  };
  const Case cases[] = {
      {"all done", true, true, nullptr, false, true, "up_to_date", std::nullopt},
      {"pass not complete", false, true, nullptr, false, false, "waiting", "not_complete"},
      {"one kept photo of three fails", true, true, nullptr, true, false, "waiting",
       "not_complete"},
      {"albums paused by the guard", true, false, paused, false, false, "paused_by_guard",
       "mass_change"},
      {"albums hit a full disk", true, false, disk, false, false, "disk_full", "disk_full"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Starting at 4 shows that the round adds one to the count, also when it is not complete.
    h.env.live.set([](Live& live) { live.passes = 4; });
    PullReport end = pass(3, 3, c.pass_complete);
    h.home().passes = {end};
    h.home().kept = c.kept_albums;
    h.home().kept_leaves = c.kept_leaves;
    h.world->kept_photos = {photo_hash(1), photo_hash(2), photo_hash(3)};
    if (c.photo_fails) h.world->fetch_fails = {photo_hash(2)};
    // Sets the present time apart from the starting time, so `last_complete_ms` shows that it was
    // read from the clock.
    h.clock->advance(5s);
    const auto out = h.run();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(*out, c.complete);
    const Live live = h.env.live.live();
    EXPECT_EQ(live.state, c.state);
    EXPECT_EQ(live.reason, c.reason);
    EXPECT_EQ(live.passes, 5U);
    EXPECT_EQ(live.last_complete_ms,
              c.complete ? std::optional<std::uint64_t>(kStartMs + 5'000) : std::nullopt);
    // The failure of photo 2 does not keep photo 3 from being tried. Photos are also fetched after
    // the album step stopped, unlike after a full disk in the pass itself.
    EXPECT_EQ(h.world->fetched, (std::vector<Hash32>{photo_hash(1), photo_hash(2), photo_hash(3)}));
    EXPECT_EQ(h.world->syncs.size(), 2U);
    const auto told = h.logged(kKeptNotFetched);
    ASSERT_EQ(told.size(), c.photo_fails ? 1U : 0U);
    if (c.photo_fails) {
      EXPECT_EQ(told[0].fields.at("error"), "NotReachable");
    }
    // Only the announce: the role loop publishes the end.
    EXPECT_EQ(h.changed_states(), std::vector<std::string>{"syncing"});
  }
}

// These steps fail after the announce, so the state is still "syncing" when the round returns; the
// role loop replaces it. The round is not counted, the cache is not cut, and the second exchange
// does not happen.
TEST(ViewerRound, AFailedStepEndsTheRoundWithItsErrorAndLeavesSyncing) {
  struct Case {
    const char* name;
    void (*script)(HomeScript&);
  };
  const Case cases[] = {
      {"dial", [](HomeScript& s) { s.dial_error = unreachable(); }},
      {"pass", [](HomeScript& s) { s.passes = {std::unexpected(PullError::protocol("junk"))}; }},
      {"kept albums",
       [](HomeScript& s) { s.kept = std::unexpected(PullError::library("locked")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.script(h.home());
    const auto out = h.run();
    EXPECT_FALSE(out.has_value());
    const Live live = h.env.live.live();
    EXPECT_EQ(live.state, "syncing");
    EXPECT_EQ(live.passes, 0U);
    EXPECT_EQ(h.world->cuts, 0);
    EXPECT_EQ(h.world->syncs.size(), 1U);
  }
}

TEST(ViewerRound, EachReportIsCopiedToldAndAnnouncesNewPhotos) {
  Harness h;
  PullReport listed;
  listed.catalogue_added = 4;
  PullReport previews;
  previews.small_previews_asked = 9;
  // Two reports during the pass give two events besides the announce, hence "syncing" three times.
  h.home().progress = {listed, previews};
  h.home().passes = {pass(9, 9, true)};
  // `pass` sets this to 1. At 0 the final report cannot be what tells the engine, which leaves the
  // progress report with 4 new entries.
  h.home().passes.front()->catalogue_added = 0;
  ASSERT_TRUE(h.run().has_value());
  EXPECT_EQ(h.changed_states(), (std::vector<std::string>{"syncing", "syncing", "syncing"}));
  // From the report with new entries; the round's own sum is 0.
  EXPECT_EQ(h.engine->arrived, 1);
}

}  // namespace
}  // namespace viewer_round_test
