// Fetching back missing photos on a manual clock with scripted sources:
// whom `ask_sources` asks for what, what it counts, and what a round of the
// Photo home's task tells, logs and waits. The sources' list is read from a
// real family record.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qor/api/events/bus.hpp"
#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/net/testfamily/test_family.hpp"
#include "qor/roles/mirror/fetch_back.hpp"
#include "qor/testkit/log_capture.hpp"

namespace fetch_back_test {
namespace {

using namespace std::chrono_literals;
using namespace qor_roles::mirror;
using nlohmann::json;

// Writes `n` with its lowest byte first into the first four bytes and leaves the rest zero, so
// different numbers give different hashes: photo(500), 0x1F4, begins F4 01 00 00.
Hash32 photo(std::uint32_t n) {
  Hash32 h;
  h.bytes.fill(0);
  for (int i = 0; i < 4; ++i) h.bytes[static_cast<std::size_t>(i)] = (n >> (8 * i)) & 0xFF;
  return h;
}

// Runs from `first` up to but not including `first + count`, in rising order; photos(0, 3) is
// photos 0, 1 and 2. The tests compare such lists as vectors, so the order counts as well as the
// content.
std::vector<Hash32> photos(std::uint32_t first, std::uint32_t count) {
  std::vector<Hash32> out;
  for (std::uint32_t n = first; n < first + count; ++n) out.push_back(photo(n));
  return out;
}

DeviceId source(std::uint8_t fill) {
  DeviceId d;
  d.bytes.fill(fill);
  return d;
}

// A source: what it holds (and so brings back), or how it fails.
struct Source {
  // A photo that is asked for but not in here is left out of the report's `copied` count and makes
  // the pull incomplete; it is no error.
  std::set<Hash32> holds;
  // When set, it wins over `holds`: the pull fails before a single photo is looked up.
  std::optional<PullError> error;
};

// The scripted node and library, and what was asked of them.
class World final : public FetchReach {
 public:
  DeviceId device() const override { return me; }
  std::optional<Role> role_of(const DeviceId&) const override { return role; }
  // The map decides the order, so sources come by rising id and not in the order a test added
  // them. The tests count on 0x21 being asked before 0x22.
  std::vector<DeviceId> fetch_sources() const override {
    std::vector<DeviceId> out;
    for (const auto& [id, s] : sources) out.push_back(id);
    return out;
  }
  bool library_ready() const override { return ready; }
  // Counts the read before it can fail, so `reads` shows that a read was tried even when
  // `missing_error` is set.
  qor_async::asio::awaitable<std::expected<std::vector<Hash32>, PullError>> missing() override {
    ++reads;
    if (missing_error) co_return std::unexpected(*missing_error);
    co_return missing_now;
  }
  qor_async::asio::awaitable<std::expected<PullReport, PullError>> fetch(
      const DeviceId& from, std::vector<Hash32> hashes) override {
    // Noted before the scripted error is looked at, so a source that fails still appears in
    // `asked`.
    asked.emplace_back(from, hashes);
    // Throws for a device that is not in `sources`, which makes asking a stranger a failed test
    // and not an empty answer.
    const auto& s = sources.at(from);
    if (s.error) co_return std::unexpected(*s.error);
    PullReport r;
    r.asked = hashes.size();
    for (const auto& h : hashes) {
      if (!s.holds.contains(h)) continue;
      ++r.copied;
      // What was brought back leaves the missing list at once, so the next call of `missing` no
      // longer returns it. This is how one source's work shortens the request to the next.
      std::erase(missing_now, h);
    }
    // One photo short is already incomplete: 250 copied of 500 asked leaves this false.
    r.complete = r.copied == r.asked;
    co_return r;
  }

  DeviceId me = source(0x11);
  std::optional<Role> role = Role::photo_home;
  std::map<DeviceId, Source> sources;
  bool ready = true;
  std::vector<Hash32> missing_now;
  std::optional<PullError> missing_error;

  int reads = 0;
  // One entry for each pull, in order, with the exact list the source was given.
  std::vector<std::pair<DeviceId, std::vector<Hash32>>> asked;
};

PullError unreachable() { return PullError::net(qor_net::error::NetError::no_address()); }
PullError refused() { return PullError::refused(qor_net::codes::ErrorCode::not_member); }

// Runs `ask_sources` to its end on a loop of its own. `wanted` is changed in place, so the caller
// can look afterwards at what is still lacking.
AskOutcome ask(World& w, std::vector<Hash32>& wanted) {
  qor_async::TestLoop loop;
  std::optional<AskOutcome> out;
  // The lambda captures nothing and takes pointers as parameters, because parameters are kept in
  // the coroutine's frame while captures would die with the temporary lambda. The locals they
  // point to outlive the drained loop.
  auto task =
      qor_async::spawn(loop.ex(),
                       [](World* w, std::vector<Hash32>* wanted,
                          std::optional<AskOutcome>* out) -> qor_async::asio::awaitable<void> {
                         auto asking = ask_sources(*w, *wanted);
                         *out = co_await std::move(asking);
                       }(&w, &wanted, &out));
  loop.drain();
  // An empty `out` after the drain means the coroutine is stuck or failed; throwing ends the test
  // here instead of reading an empty optional.
  if (!out) throw std::runtime_error("ask_sources did not end");
  return *out;
}

TEST(AskSources, AFirstSourceHoldingEverythingLeavesTheSecondUndialledAndDone) {
  World w;
  const auto wanted0 = photos(0, 3);
  w.missing_now = wanted0;
  w.sources[source(0x21)].holds = {wanted0.begin(), wanted0.end()};
  // The bare index adds a source that holds nothing and has no error.
  w.sources[source(0x22)];
  auto wanted = wanted0;
  const auto out = ask(w, wanted);
  // The fields are the kept error, photos fetched, sources done and sources failed. Two sources
  // count as done though only one was dialled: with nothing left to want, the second is done
  // without being asked.
  EXPECT_EQ(out, (AskOutcome{std::nullopt, 3, 2, 0}));
  ASSERT_EQ(w.asked.size(), 1U);
  EXPECT_EQ(w.asked[0].first, source(0x21));
  EXPECT_TRUE(wanted.empty());
}

// The numbers: 500 of 1'200 are asked of the first source, which brings the 250 even ones. The
// second is asked for the 250 odd ones left over and for photos 500 to 749, and brings nothing, so
// 950 stay wanted.
TEST(AskSources, EachSourceIsAskedOnlyForWhatIsStillMissingAtMostFiveHundred) {
  World w;
  w.missing_now = photos(0, 1'200);
  // The first brings back the even photos among what it is asked.
  for (std::uint32_t n = 0; n < 1'200; n += 2) w.sources[source(0x21)].holds.insert(photo(n));
  w.sources[source(0x22)];
  // A copy, so the photos that `fetch` takes out of `missing_now` leave `wanted` only when
  // `ask_sources` reads the missing list again.
  auto wanted = w.missing_now;
  const auto out = ask(w, wanted);
  ASSERT_EQ(w.asked.size(), 2U);
  EXPECT_EQ(w.asked[0].second, photos(0, 500));
  // The rest, in the library's order: the odd ones of the first 500, then
  // the next.
  std::vector<Hash32> rest;
  for (std::uint32_t n = 1; n < 500; n += 2) rest.push_back(photo(n));
  for (std::uint32_t n = 500; rest.size() < 500; ++n) rest.push_back(photo(n));
  EXPECT_EQ(w.asked[1].second, rest);
  EXPECT_EQ(out.fetched, 250U);
  // A source that brings only part of what it was asked counts as failed, even the first one with
  // its 250 photos.
  EXPECT_EQ(out.sources_done, 0U);
  EXPECT_EQ(out.sources_failed, 2U);
  EXPECT_EQ(wanted.size(), 950U);
}

TEST(AskSources, ARefusalIsNotKeptAsTheErrorButAFailureIs) {
  struct Case {
    const char* name;
    std::vector<std::optional<PullError>> errors;  // per source, in order
    // The error that should be left at the end; empty when there were only refusals. A later
    // refusal does not wipe out an earlier failure, as the second case shows.
    std::optional<PullError> last;
  };
  const Case cases[] = {
      {"every source refuses", {refused(), refused()}, std::nullopt},
      {"unreachable, then a refusal", {unreachable(), refused()}, unreachable()},
      {"a refusal, then a protocol fault",
       {refused(), PullError::protocol("junk")},
       PullError::protocol("junk")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.missing_now = photos(0, 2);
    std::uint8_t id = 0x21;
    for (const auto& e : c.errors) w.sources[source(id++)].error = e;
    auto wanted = w.missing_now;
    const auto out = ask(w, wanted);
    // Refusals are still counted among the failed sources; only the error field leaves them out.
    EXPECT_EQ(out, (AskOutcome{c.last, 0, 0, c.errors.size()}));
    EXPECT_EQ(wanted, photos(0, 2));
    EXPECT_EQ(w.reads, 0) << "a failed pull brings nothing to read again";
  }
}

// The first source brings photos 0 and 1, but the list cannot be read again afterwards. The second
// source is therefore asked for all four, including the two already back.
TEST(AskSources, AnUnreadableMissingListLeavesTheWantedListAsItWas) {
  World w;
  w.missing_now = photos(0, 4);
  w.sources[source(0x21)].holds = {photo(0), photo(1)};
  w.sources[source(0x22)];
  w.missing_error = PullError::library("index: busy");
  auto wanted = w.missing_now;
  const auto out = ask(w, wanted);
  // The count comes from the pull's own report and so does not depend on the failed read.
  EXPECT_EQ(out.fetched, 2U);
  ASSERT_EQ(w.asked.size(), 2U);
  EXPECT_EQ(w.asked[1].second, photos(0, 4));
}

TEST(AskSources, WithoutSourcesNothingIsAskedAndNothingCounts) {
  World w;
  w.missing_now = photos(0, 2);
  auto wanted = w.missing_now;
  EXPECT_EQ(ask(w, wanted), AskOutcome{});
  EXPECT_TRUE(w.asked.empty());
}

// The task on its own loop and clock, over one scripted world.
class Task {
 public:
  // The members are built before this body runs, so the receiver is already subscribed when the
  // task starts and no early event is missed.
  Task() {
    auto* shared = world;
    // Stands for the step in which a round obtains its handles on the node and library. It reads
    // `gone` through `this` at each call, so a Task must stay where it was built.
    FetchUpgrade upgrade = [shared, this]() -> std::unique_ptr<FetchReach> {
      if (gone) return nullptr;
      return std::make_unique<Borrowed>(*shared);
    };
    task = qor_async::spawn(loop.ex(), run_fetch_back_with(std::move(upgrade), clock, bus));
    // Brings the task to its first wait. Without this the clock could be moved before the timer is
    // set, and the waits in the tests would be off.
    loop.drain();
  }
  // The abort is only a request; draining lets the coroutine unwind while the world, clock and bus
  // it uses still exist.
  ~Task() {
    task.abort();
    loop.drain();
  }
  // Moving the clock only makes timers due. The drain then runs what they woke, so a whole round
  // is over when this returns.
  void wait(std::chrono::nanoseconds d) {
    clock->advance(d);
    loop.drain();
  }
  // Empties the receiver, so each call returns what was published since the last one. Events of
  // other types are dropped on the way.
  std::vector<json> told() {
    loop.drain();
    std::vector<json> out;
    while (auto e = rx.try_recv()) {
      if ((*e)->type == "missing.changed") out.push_back((*e)->data);
    }
    return out;
  }
  std::vector<qor_testkit::LoggedEvent> logged() {
    std::vector<qor_testkit::LoggedEvent> out;
    // Both the message and the target must match, so a line with the same text from elsewhere is
    // not counted.
    for (auto& e : log.with_message(kFetchNotRun)) {
      if (e.target == "qor_api::computer_mirror") out.push_back(std::move(e));
    }
    return out;
  }
  // Rounds so far: each reads the missing list once when nothing is
  // asked, more when sources are.
  std::size_t asks() const { return world->asked.size(); }

  // A round's handles over the one world, which the test owns.
  class Borrowed final : public FetchReach {
   public:
    // Keeps only a reference, so a round may destroy its handles without ending the world. The
    // counts therefore run on from round to round.
    explicit Borrowed(World& w) : w_(w) {}
    DeviceId device() const override { return w_.device(); }
    std::optional<Role> role_of(const DeviceId& d) const override { return w_.role_of(d); }
    std::vector<DeviceId> fetch_sources() const override { return w_.fetch_sources(); }
    bool library_ready() const override { return w_.library_ready(); }
    qor_async::asio::awaitable<std::expected<std::vector<Hash32>, PullError>> missing() override {
      return w_.missing();
    }
    qor_async::asio::awaitable<std::expected<PullReport, PullError>> fetch(
        const DeviceId& from, std::vector<Hash32> hashes) override {
      return w_.fetch(from, std::move(hashes));
    }

   private:
    World& w_;
  };

  // Declared first, so lines left by an earlier test are cleared before the other members are
  // built and before the task can log.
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
  std::unique_ptr<World> owned = std::make_unique<World>();
  World* world = owned.get();
  bool gone = false;
  // Declared last and so destroyed first, ahead of the loop and the world it runs on.
  qor_async::JoinHandle<void> task;
};

// A round's end, by what the sources did.
struct RoundCase {
  const char* name;
  std::vector<std::optional<PullError>> errors;  // per source; none: it holds all
  // The count expected in the one "missing.changed" event, or empty when no such event may come.
  std::optional<std::uint64_t> fetched_back;
  std::optional<std::string> logged;
  // How long the task waits after this round, checked to the millisecond.
  std::chrono::seconds next;
};

TEST(FetchBack, ARoundTellsOrLogsByWhatCameBackAndChoosesItsWait) {
  // A failure before a success is not logged, and refusals alone are quiet too; both take the idle
  // wait. Only the fault that leaves the round with nothing fetched is logged and takes the
  // shorter wait.
  const RoundCase cases[] = {
      {"unreachable, then seven back",
       {unreachable(), std::nullopt},
       7,
       std::nullopt,
       kFetchIdleWait},
      {"every source refuses", {refused(), refused()}, std::nullopt, std::nullopt, kFetchIdleWait},
      {"a protocol fault",
       {PullError::protocol("no accept")},
       std::nullopt,
       "protocol: no accept",
       kFetchNotRunWait},
      {"no source", {}, std::nullopt, std::nullopt, kFetchIdleWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Task t;
    t.world->missing_now = photos(0, 7);
    std::uint8_t id = 0x21;
    for (const auto& e : c.errors) {
      auto& s = t.world->sources[source(id++)];
      s.error = e;
      // Failing sources get the photos as well, which has no effect because `fetch` looks at the
      // error first.
      s.holds = {t.world->missing_now.begin(), t.world->missing_now.end()};
    }
    t.wait(kFetchFirstWait);
    const auto told = t.told();
    if (c.fetched_back) {
      EXPECT_EQ(told, std::vector<json>{json({{"fetched_back", *c.fetched_back}})});
    } else {
      EXPECT_TRUE(told.empty());
    }
    const auto lines = t.logged();
    if (c.logged) {
      ASSERT_EQ(lines.size(), 1U);
      EXPECT_EQ(lines[0].level, qor_applog::Level::Info);
      EXPECT_EQ(lines[0].fields.at("error"), *c.logged);
    } else {
      EXPECT_TRUE(lines.empty());
    }
    // The next round: a read of the missing list shows it came.
    const int reads = t.world->reads;
    // One millisecond short of the wait no new read may have happened; the last millisecond brings
    // the round.
    t.wait(c.next - 1ms);
    EXPECT_EQ(t.world->reads, reads) << "a round came early";
    t.wait(1ms);
    EXPECT_GT(t.world->reads, reads) << "no round when due";
  }
}

// The source is there but must not be dialled: with an empty missing list the round ends after its
// one read, and the next read comes only after the idle wait.
TEST(FetchBack, NothingMissingDialsNobodyAndWaitsFiveMinutes) {
  Task t;
  t.world->sources[source(0x21)];
  t.wait(kFetchFirstWait - 1ms);
  EXPECT_EQ(t.world->reads, 0) << "the first round waits three seconds";
  t.wait(1ms);
  EXPECT_EQ(t.world->reads, 1);
  EXPECT_EQ(t.asks(), 0U);
  t.wait(kFetchIdleWait - 1ms);
  EXPECT_EQ(t.world->reads, 1);
  t.wait(1ms);
  EXPECT_EQ(t.world->reads, 2);
}

// The source holds nothing, so the round has a single request to look at, and it must be the first
// 500 of the 1'200.
TEST(FetchBack, ARoundAsksForTheFirstFiveHundredInTheLibrarysOrder) {
  Task t;
  t.world->missing_now = photos(0, 1'200);
  t.world->sources[source(0x21)];
  t.wait(kFetchFirstWait);
  ASSERT_EQ(t.asks(), 1U);
  EXPECT_EQ(t.world->asked[0].second, photos(0, 500));
}

TEST(FetchBack, AnUnreadableMissingListIsLoggedAndAskedAgainAfterAMinute) {
  Task t;
  t.world->sources[source(0x21)];
  // The library's text is passed through with "library: " in front, which is the form the log line
  // is checked for.
  t.world->missing_error = PullError::library(std::string(kTaskStopped));
  t.wait(kFetchFirstWait);
  const auto lines = t.logged();
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0].fields.at("error"), "library: a library task stopped");
  t.wait(kFetchNotRunWait);
  // The failed read counted as one, so two means the list was tried again after the shorter wait.
  EXPECT_EQ(t.world->reads, 2);
}

// Readiness is checked before the missing list is read, so `reads` stays zero although three
// photos are missing. The task is not ended by this: once `ready` is true, the next round asks the
// source.
TEST(FetchBack, AFolderOutOfReachOrAWaitingGuardSkipsTheRoundQuietly) {
  Task t;
  t.world->ready = false;
  t.world->missing_now = photos(0, 3);
  t.world->sources[source(0x21)];
  t.wait(kFetchFirstWait);
  EXPECT_EQ(t.world->reads, 0);
  EXPECT_TRUE(t.logged().empty());
  EXPECT_TRUE(t.told().empty());
  t.world->ready = true;
  t.wait(kFetchIdleWait);
  EXPECT_EQ(t.asks(), 1U);
}

TEST(FetchBack, TheTaskEndsAtTheNextRoundOnceThisComputerIsNoPhotoHome) {
  for (const std::optional<Role> role :
       {std::optional<Role>(Role::mirror), std::optional<Role>()}) {
    Task t;
    t.wait(kFetchFirstWait);
    EXPECT_EQ(t.world->reads, 1);
    // `role_of` gives this value for whatever device is asked about, so the change reaches the
    // task's question about its own computer. It is noticed only when the next round begins.
    t.world->role = role;
    t.wait(kFetchIdleWait);
    EXPECT_TRUE(t.task.is_finished());
    // Still one read: the role is checked before the library is touched.
    EXPECT_EQ(t.world->reads, 1);
  }
}

// The sources as the family record names them: the other current Photo
// homes and Mirrors, never Viewers or phones.
TEST(FetchSources, AreTheOtherCurrentPhotoHomesAndMirrors) {
  qor_net::testfamily::TestFamily fam;
  const auto home = qor_net::testfamily::TestFamily::id(fam.home);
  const auto mirror = qor_net::testfamily::TestFamily::id(fam.mirror);
  const auto viewer = qor_net::testfamily::TestFamily::id(fam.viewer);
  const auto& state = fam.whole().state();
  EXPECT_EQ(fetch_sources(state, home), std::vector<DeviceId>{mirror});
  EXPECT_EQ(fetch_sources(state, mirror), std::vector<DeviceId>{home});
  // The removal is written as a new record entry, and the state is taken afresh from `fam.whole()`
  // below so that it includes it.
  fam.write(fam.root, {qor_net::testfamily::TestFamily::removal(mirror)});
  EXPECT_TRUE(fetch_sources(fam.whole().state(), home).empty())
      << "only a Viewer and a phone are left beside this Photo home";
  // The list leaves out the asking device but does not depend on its role: a Viewer is given the
  // Photo home too.
  EXPECT_EQ(fetch_sources(fam.whole().state(), viewer), std::vector<DeviceId>{home});
}

}  // namespace
}  // namespace fetch_back_test
