// The watcher's thread on the kernel's folder events, a temporary library
// and a sink that records. The clock is a manual one: the thread waits on
// it, so only the kernel's delivery of events takes real time.

#include "qor/library/watch/watcher.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "channel.hpp"
#include "print.hpp"
#include "qor/clock/manual_clock.hpp"
#include "qor/library/watch/logic.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_library::watch {
namespace {

namespace fs = std::filesystem;
namespace fe = qor_file_events;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

class RecordingSink final : public ActionSink {
 public:
  explicit RecordingSink(std::shared_ptr<qor_clock::ManualClock> clock)
      : clock_(std::move(clock)) {}

  RunOutcome run(const Action& action) override {
    std::unique_lock lock(mu_);
    runs_.push_back(action);
    run_times_.push_back(clock_->monotonic());
    cv_.notify_all();
    cv_.wait(lock, [&] { return !hold_; });
    clock_->advance(work_);
    return {.ran = true};
  }
  bool rename_waiting() override {
    std::lock_guard lock(mu_);
    ++turns_;
    seen_ = clock_->monotonic();
    cv_.notify_all();
    return false;
  }

  std::vector<Action> runs() const {
    std::lock_guard lock(mu_);
    return runs_;
  }
  // The clock's time as each action began.
  std::vector<qor_clock::MonoTime> run_times() const {
    std::lock_guard lock(mu_);
    return run_times_;
  }
  std::vector<Action> scans() const {
    std::vector<Action> out;
    for (const auto& a : runs()) {
      if (std::holds_alternative<Scan>(a)) out.push_back(a);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    runs_.clear();
    run_times_.clear();
  }
  std::uint64_t turns() const {
    std::lock_guard lock(mu_);
    return turns_;
  }
  qor_clock::MonoTime seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // While held, the next action blocks the watcher's thread.
  void hold(bool on) {
    std::lock_guard lock(mu_);
    hold_ = on;
    cv_.notify_all();
  }

  // How long each action takes on the clock from now on.
  void set_work(std::chrono::nanoseconds work) {
    std::lock_guard lock(mu_);
    work_ = work;
  }

 private:
  std::shared_ptr<qor_clock::ManualClock> clock_;
  std::chrono::nanoseconds work_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Action> runs_;
  std::vector<qor_clock::MonoTime> run_times_;
  std::uint64_t turns_ = 0;
  qor_clock::MonoTime seen_;
  bool hold_ = false;
};

void write(const fs::path& p, std::string_view bytes = "jpeg") {
  std::ofstream(p, std::ios::binary) << bytes;
}

struct WatchTest : ::testing::Test {
  qor_testkit::TempDir tmp{"qor-watch"};
  fs::path root = tmp.path() / "Library";
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(clock);
  std::optional<Watcher> watcher;

  WatchTest() {
    fs::create_directories(root / ".qor");
    fs::create_directories(root / "Anna");
    fs::create_directories(root / "Ben");
  }
  ~WatchTest() override {
    sink->hold(false);
    watcher.reset();
  }

  WatchParams params(bool background) {
    return {.root = root, .background = background, .clock = clock, .sink = sink};
  }
  void start(WatchParams p) {
    auto w = Watcher::start(std::move(p));
    ASSERT_TRUE(w) << w.error().debug();
    watcher.emplace(std::move(*w));
  }

  // Until the kernel's events stop coming: the thread takes a turn for
  // each batch and otherwise waits on the manual clock.
  void settle() {
    auto last = sink->turns();
    auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < 300ms) {
      std::this_thread::sleep_for(10ms);
      if (auto now = sink->turns(); now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      }
    }
  }
  // Moves the clock (by a turn or more) and waits for a turn that saw it.
  // A move that lands while the thread is busy is absorbed by the turn it
  // starts next; a further turn's worth of time brings that turn about.
  void advance(std::chrono::nanoseconds d) {
    ASSERT_GE(d, 500ms);
    clock->advance(d);
    const auto target = clock->monotonic();
    ASSERT_TRUE(qor_testkit::eventually([&] {
      if (sink->seen() >= target) return true;
      std::this_thread::sleep_for(20ms);
      if (sink->seen() < target) clock->advance(500ms);
      return false;
    }));
  }
  // The turn that saw the clock may come before the one that runs what
  // became due, so what ran is waited for.
  void await_runs(std::size_t n) {
    ASSERT_TRUE(qor_testkit::eventually([&] { return sink->runs().size() >= n; }));
  }
};

TEST_F(WatchTest, FilesCopiedIntoAPersonFolderAreOneScanOfTheirPathsThreeSecondsOn) {
  auto p = params(false);
  p.is_own = [this](const fs::path& path) { return path == root / "Anna" / "own.jpg"; };
  start(std::move(p));
  fs::create_directory(root / "Anna" / "trip");
  write(root / "Anna" / "a.jpg");
  write(root / "Anna" / "b.jpg");
  write(root / "Anna" / "trip" / "c.jpg");
  write(root / "Anna" / "\xff\xfe.jpg");
  write(root / "Anna" / "own.jpg");
  write(root / ".qor" / "index.sqlite");
  settle();
  advance(2s);
  EXPECT_THAT(sink->runs(), IsEmpty());
  advance(1s);
  ASSERT_TRUE(qor_testkit::eventually([&] { return !sink->runs().empty(); }));
  EXPECT_THAT(sink->runs(), ElementsAre(Action(Scan{{"Anna/a.jpg", "Anna/b.jpg", "Anna/trip",
                                                     "Anna/trip/c.jpg", "Anna/\xff\xfe.jpg"}})));
  // Nothing more: the first rescan was the opener's.
  advance(10s);
  EXPECT_EQ(sink->runs().size(), 1u);
}

TEST_F(WatchTest, StartedInTheBackgroundItScansOnceThenWatchesNewTopFolders) {
  start(params(true));
  advance(500ms);
  await_runs(1);
  ASSERT_THAT(sink->runs(), ElementsAre(Action(Rescan{RescanReason::First})));
  sink->clear();

  fs::create_directory(root / "Cleo");
  settle();
  advance(3s);
  ASSERT_TRUE(qor_testkit::eventually([&] { return !sink->runs().empty(); }));
  EXPECT_THAT(sink->runs(), ElementsAre(Action(Scan{{"Cleo"}})));
  sink->clear();

  // Deep inside the new folder: only a recursive watch of it sees this.
  fs::create_directories(root / "Cleo" / "2025" / "05");
  write(root / "Cleo" / "2025" / "05" / "x.jpg");
  settle();
  advance(3s);
  ASSERT_TRUE(qor_testkit::eventually([&] { return !sink->runs().empty(); }));
  EXPECT_THAT(sink->runs(),
              ElementsAre(Action(Scan{{"Cleo/2025", "Cleo/2025/05", "Cleo/2025/05/x.jpg"}})));
}

TEST_F(WatchTest, RemovingTheHiddenFolderIsReported) {
  start(params(false));
  fs::remove_all(root / ".qor");
  ASSERT_TRUE(qor_testkit::eventually([&] { return !sink->runs().empty(); }));
  settle();
  advance(3s);
  EXPECT_THAT(sink->runs(), ElementsAre(Action(HiddenFolderGone{})));
}

TEST_F(WatchTest, AScanThatTakesMinutesIsNoWake) {
  start(params(true));
  sink->set_work(5min);
  advance(500ms);
  // The turn that saw the clock may come before the one that runs the scan.
  ASSERT_TRUE(qor_testkit::eventually([&] { return !sink->runs().empty(); }));
  ASSERT_THAT(sink->runs(), ElementsAre(Action(Rescan{RescanReason::First})));
  write(root / "Anna" / "a.jpg");
  settle();
  advance(3s);
  for (int i = 0; i < 4; ++i) advance(500ms);
  // Each took five minutes of the clock; none was taken for a sleep.
  EXPECT_THAT(sink->runs(),
              ElementsAre(Action(Rescan{RescanReason::First}), Action(Scan{{"Anna/a.jpg"}})));
}

TEST_F(WatchTest, StopEndsTheThreadWithinATurn) {
  start(params(false));
  ASSERT_TRUE(
      qor_testkit::eventually([] { return qor_testkit::threads_named("qor-watcher") == 1; }));
  // The thread waits on a clock that does not move: only the stop wakes it.
  // A stop that waited for the clock would never return; the minute is
  // only there to say so rather than hang.
  auto stopped = std::async(std::launch::async, [&] { watcher->stop(); });
  ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the stop did not wake the thread";
  EXPECT_EQ(qor_testkit::threads_named("qor-watcher"), 0u);
  watcher->stop();  // again: nothing to do
}

TEST_F(WatchTest, UnwatchedItOnlyRescansEveryHour) {
  auto p = params(true);
  p.unwatched = true;
  start(std::move(p));
  advance(500ms);
  write(root / "Anna" / "a.jpg");
  // Turns of 100 s: no gap large enough to count as a wake. On a busy
  // machine `advance` adds half-second nudges, so the rescans' times are
  // checked rather than which turn they fell in.
  const auto turns_until = [&](std::size_t runs) {
    for (int i = 0; i < 80 && sink->runs().size() < runs; ++i) advance(100s);
    return sink->runs().size();
  };
  ASSERT_EQ(turns_until(2), 2u);
  // The interval runs from the end of the last rescan.
  ASSERT_EQ(turns_until(3), 3u);
  EXPECT_THAT(sink->runs(), ElementsAre(Action(Rescan{RescanReason::First}),
                                        Action(Rescan{RescanReason::Periodic}),
                                        Action(Rescan{RescanReason::Periodic})));
  const auto at = sink->run_times();
  for (std::size_t i = 1; i < at.size(); ++i) {
    const auto gap = at[i].saturating_since(at[i - 1]);
    EXPECT_GE(gap, 3600s) << "rescan " << i;
    // Within the turn that crossed the hour (and its nudges).
    EXPECT_LT(gap, 3600s + 100s + 30s) << "rescan " << i;
  }
}

TEST_F(WatchTest, WithoutTheEventFacilityStartFails) {
  auto p = params(false);
  p.events = [](fe::Handler,
                qor_clock::SharedClock) -> std::expected<std::unique_ptr<FolderEvents>, fe::Error> {
    return std::unexpected(fe::Error(fe::ErrorKind::instance_limit, "", EMFILE, "too many"));
  };
  auto w = Watcher::start(std::move(p));
  ASSERT_FALSE(w);
  const auto* io = w.error().get_if<IndexError::Io>();
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->op, "watch");
  EXPECT_EQ(io->path, root);
  EXPECT_EQ(io->error.message(), "instance_limit");
  EXPECT_EQ(qor_testkit::threads_named("qor-watcher"), 0u);

  // In the foreground, a folder that cannot be watched fails the same way.
  auto missing = params(false);
  missing.root = root / "missing";
  auto m = Watcher::start(std::move(missing));
  ASSERT_FALSE(m);
  ASSERT_NE(m.error().get_if<IndexError::Io>(), nullptr);
  EXPECT_EQ(m.error().get_if<IndexError::Io>()->op, "watch");
  EXPECT_EQ(m.error().get_if<IndexError::Io>()->error.message(), "not_found");
}

TEST_F(WatchTest, InTheBackgroundAnUnwatchableFolderIsAWarningAndRescansOnly) {
  auto& log = qor_testkit::LogCapture::get();
  log.clear();
  auto p = params(true);
  p.root = root / "missing";
  start(std::move(p));
  advance(500ms);
  await_runs(1);
  EXPECT_THAT(sink->runs(), ElementsAre(Action(Rescan{RescanReason::First})));
  const auto warned =
      log.with_message("the folder could not be watched; changes are found by the next rescan");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, qor_applog::Level::Warn);
  EXPECT_EQ(warned[0].fields.at("kind"), "not_found");
  fs::create_directories(root / "missing" / "Anna");
  write(root / "missing" / "Anna" / "a.jpg");
  for (int i = 0; i < 3; ++i) advance(10s);
  EXPECT_EQ(sink->runs().size(), 1u);
}

}  // namespace
}  // namespace qor_library::watch

namespace qor_library::watch {
namespace {

// A facility the test feeds by hand, for what the kernel does not do on
// demand: lost events, failures, paths outside the library.
struct HandFed {
  std::shared_ptr<fe::Handler> handler = std::make_shared<fe::Handler>();
  FolderEventsFactory factory() {
    return [h = handler](
               fe::Handler given,
               qor_clock::SharedClock) -> std::expected<std::unique_ptr<FolderEvents>, fe::Error> {
      *h = std::move(given);
      struct Accepting final : FolderEvents {
        std::expected<void, fe::Error> watch(std::string_view, fe::Mode) override { return {}; }
      };
      return std::make_unique<Accepting>();
    };
  }
  void send(fe::Kind kind, std::vector<std::string> paths, fe::Detail detail = fe::Detail::none) {
    (*handler)(fe::Event{.kind = kind, .detail = detail, .paths = std::move(paths)});
  }
};

// The flood is fed by hand: whether the kernel's reader outruns the
// watcher's thread is up to the scheduler, while this is about what the
// watcher makes of a queue that overflowed behind a long scan.
TEST_F(WatchTest, EventsLostWhileASlowScanRunsBecomeOneRescan) {
  HandFed fed;
  auto p = params(true);
  p.events = fed.factory();
  start(std::move(p));
  sink->hold(true);
  advance(500ms);
  await_runs(1);
  ASSERT_THAT(sink->runs(), ElementsAre(Action(Rescan{RescanReason::First})));

  // The thread is inside the first scan; a copy goes on meanwhile, more
  // events than the queue holds.
  const auto in = [this](const std::string& rel) { return (root / rel).native(); };
  for (int i = 0; i < 9000; ++i) fed.send(fe::Kind::create, {in(fmt::format("Anna/{:05}.jpg", i))});
  sink->hold(false);

  // The clock stands still, so no scan by path can fall due: the next
  // action is the one the overflow asked for, whatever the queue held
  // before it.
  await_runs(2);
  EXPECT_EQ(sink->runs()[1], Action(Rescan{RescanReason::Requested}));

  // What comes after the request was taken is scanned by path, and only
  // that: what was queued before it is covered by the rescan.
  fed.send(fe::Kind::create, {in("Ben/late.jpg")});
  ASSERT_TRUE(qor_testkit::eventually([&] {
    if (sink->runs().size() >= 3) return true;
    clock->advance(500ms);
    std::this_thread::sleep_for(10ms);
    return false;
  }));
  EXPECT_EQ(sink->runs()[2], Action(Scan{{"Ben/late.jpg"}}));
  for (int i = 0; i < 3; ++i) advance(10s);
  EXPECT_EQ(sink->runs().size(), 3u);
}

TEST_F(WatchTest, WhatTheFacilityReportsIsFilteredBeforeItCounts) {
  HandFed fed;
  auto p = params(false);
  p.events = fed.factory();
  p.is_own = [this](const fs::path& path) { return path == root / "Anna" / "own.jpg"; };
  start(std::move(p));
  const auto in = [this](const char* rel) { return (root / rel).native(); };

  fed.send(fe::Kind::access, {in("Anna/read.jpg")});
  fed.send(fe::Kind::access, {in("Anna/written.jpg")}, fe::Detail::closed_after_writing);
  fed.send(fe::Kind::modify, {in("Anna/old.jpg"), in("Ben/new.jpg")}, fe::Detail::rename);
  fed.send(fe::Kind::create, {"/elsewhere/x.jpg", tmp.path().native(), in("")});
  fed.send(fe::Kind::modify, {in("Anna/own.jpg"), in(".qor/index.sqlite")});
  settle();
  advance(3s);
  ASSERT_TRUE(qor_testkit::eventually([&] { return !sink->runs().empty(); }));
  EXPECT_THAT(sink->runs(),
              ElementsAre(Action(Scan{{"Anna/old.jpg", "Anna/written.jpg", "Ben/new.jpg"}})));
}

TEST_F(WatchTest, LostEventsAFailureOrASleepBringAWholeRescan) {
  HandFed fed;
  auto p = params(false);
  p.events = fed.factory();
  start(std::move(p));

  // The kernel's queue overflowed.
  fed.send(fe::Kind::create, {(root / "Anna" / "a.jpg").native()});
  (*fed.handler)(fe::Event{
      .kind = fe::Kind::other, .detail = fe::Detail::none, .paths = {}, .needs_rescan = true});
  ASSERT_TRUE(qor_testkit::eventually([&] { return !sink->runs().empty(); }));
  EXPECT_THAT(sink->runs(), ElementsAre(Action(Rescan{RescanReason::Requested})));
  sink->clear();

  // A failure of the facility: the pending path goes with the rescan.
  fed.send(fe::Kind::create, {(root / "Anna" / "b.jpg").native()});
  (*fed.handler)(
      std::unexpected(fe::Error(fe::ErrorKind::unmounted, root.native(), 0, "unmounted")));
  ASSERT_TRUE(qor_testkit::eventually([&] { return !sink->runs().empty(); }));
  settle();
  advance(3s);
  EXPECT_THAT(sink->runs(), ElementsAre(Action(Rescan{RescanReason::Requested})));
  sink->clear();

  // The computer slept: the monotonic clock stood, the wall clock did not.
  clock->set_wall_ms(clock->wall_ms() + 3 * 60'000);
  advance(500ms);
  await_runs(1);
  EXPECT_THAT(sink->runs(), ElementsAre(Action(Rescan{RescanReason::Wake})));
}

TEST_F(WatchTest, AFloodOfEventsIsNeverAScanPerEvent) {
  HandFed fed;
  auto p = params(false);
  p.events = fed.factory();
  start(std::move(p));
  for (int i = 0; i < 100'000; ++i) {
    fed.send(fe::Kind::create, {(root / fmt::format("Anna/copy/{:06}.jpg", i)).native()});
  }
  settle();
  advance(3s);
  ASSERT_TRUE(qor_testkit::eventually([&] { return !sink->runs().empty(); }));
  settle();
  // What the hand-over held is scanned by path once the burst is quiet;
  // whenever the thread fell behind and it filled, a whole rescan stands
  // for what was dropped.
  std::size_t scans = 0;
  std::size_t rescans = 0;
  for (const auto& run : sink->runs()) {
    if (std::holds_alternative<Scan>(run)) ++scans;
    if (run == Action(Rescan{RescanReason::Requested})) ++rescans;
  }
  EXPECT_LE(scans, 1u);
  EXPECT_GE(scans + rescans, 1u);
  EXPECT_EQ(scans + rescans, sink->runs().size());
  EXPECT_LE(rescans, 100'000u / detail::EventChannel::kCapacity);
}

}  // namespace
}  // namespace qor_library::watch
