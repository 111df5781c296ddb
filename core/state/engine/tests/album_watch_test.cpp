// The album watch on a loop the test steps and a hand-set clock: when its
// turns run (a counting stand-in turn), and the engine state's watch over
// a real library, whose turns run on the blocking pool.
#include <gtest/gtest.h>

#include <deque>

#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/state/albums/album_list.hpp"
#include "qor/state/engine/album_watch.hpp"
#include "qor/testkit/log_capture.hpp"
#include "state_fixture.hpp"

namespace qor_state::testing {
namespace {

using namespace std::chrono_literals;

class AlbumWatchLoop : public ::testing::Test {
 protected:
  void start() {
    album_watch::TakeWanted take = [this]() -> std::optional<bool> {
      if (gone) return std::nullopt;
      return std::exchange(wanted, false);
    };
    album_watch::Turn turn = [this]() -> boost::asio::awaitable<std::optional<bool>> {
      if (gone) co_return std::nullopt;
      turns.push_back(clock->monotonic());
      bool ran = true;
      if (!ran_answers.empty()) {
        ran = ran_answers.front();
        ran_answers.pop_front();
      }
      co_return ran;
    };
    task = qor_async::spawn(
        loop.ex(), album_watch::run(wake, clock, 15s, 45s, std::move(take), std::move(turn)));
    loop.drain();
  }
  void wake_up() {
    wake.notify_one();
    loop.drain();
  }
  void wait(std::chrono::milliseconds d) {
    clock->advance(d);
    loop.drain();
  }
  qor_clock::MonoTime at(std::chrono::milliseconds d) const { return start_at.saturating_add(d); }

  qor_async::TestLoop loop;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  const qor_clock::MonoTime start_at = clock->monotonic();
  qor_async::Notify wake;
  bool wanted = false;
  bool gone = false;
  std::deque<bool> ran_answers;
  std::vector<qor_clock::MonoTime> turns;
  qor_async::JoinHandle<void> task;
};

TEST_F(AlbumWatchLoop, NothingRunsUntilAWakeUp) {
  start();
  wait(10min);
  EXPECT_TRUE(turns.empty());
  wake_up();
  wait(14'999ms);
  EXPECT_TRUE(turns.empty());
  wait(1ms);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0], at(10min + 15s));
}

TEST_F(AlbumWatchLoop, TenWakeUpsGiveOneTurnFifteenSecondsAfterTheLast) {
  start();
  for (int i = 0; i < 10; ++i) {
    wake_up();
    wait(1s);
  }
  // The last wake-up came at 9 s.
  wait(14'999ms - 1s);
  EXPECT_TRUE(turns.empty());
  wait(1ms);
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0], at(24s));
  wait(10min);
  EXPECT_EQ(turns.size(), 1u);
}

TEST_F(AlbumWatchLoop, TenThousandWakeUpsInASecondGiveOneTurn) {
  start();
  for (int i = 0; i < 10'000; ++i) {
    wake.notify_one();
    if (i % 10 == 0) wait(1ms);
  }
  loop.drain();
  wait(16s);
  EXPECT_EQ(turns.size(), 1u);
  wait(10min);
  EXPECT_EQ(turns.size(), 1u);
}

TEST_F(AlbumWatchLoop, AWantedComputationSkipsTheQuietPeriod) {
  start();
  wanted = true;
  wake_up();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0], at(0ms));
  // Taken by exactly one turn.
  EXPECT_FALSE(wanted);
}

TEST_F(AlbumWatchLoop, ATurnThatRanRestsAndAWakeUpMeanwhileIsKept) {
  start();
  ran_answers = {true, true};
  wanted = true;
  wake_up();
  ASSERT_EQ(turns.size(), 1u);
  // Woken while resting: kept, and the quiet period starts after the rest.
  wake_up();
  wait(44'999ms);
  EXPECT_EQ(turns.size(), 1u);
  wait(1ms);
  wait(14'999ms);
  EXPECT_EQ(turns.size(), 1u);
  wait(1ms);
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1], at(60s));
}

TEST_F(AlbumWatchLoop, ATurnThatFoundTheSetCurrentDoesNotRest) {
  start();
  ran_answers = {false, false};
  wanted = true;
  wake_up();
  ASSERT_EQ(turns.size(), 1u);
  wanted = true;
  wake_up();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1], at(0ms));
}

TEST_F(AlbumWatchLoop, TheWatchEndsAtTheNextTurnOnceTheEngineIsGone) {
  start();
  gone = true;
  EXPECT_FALSE(task.is_finished());
  // Gone: no flag to take, so no quiet period either.
  wake_up();
  EXPECT_TRUE(task.is_finished());
  EXPECT_TRUE(turns.empty());
}

// After a turn: only a set that moved ids asks the Viewer's kept albums to
// follow, and only a change wakes the Viewer's loop.
TEST(AlbumWatchFollow, KeptAlbumsFollowMovedIdsAndWakeTheViewerLoop) {
  struct Case {
    bool moved;
    std::optional<bool> answer;  // none: the follow fails
    int follows, wakes;
  };
  const Case cases[] = {
      {false, true, 0, 0},
      {true, true, 1, 1},
      {true, false, 1, 0},
      {true, std::nullopt, 1, 0},
  };
  for (const auto& c : cases) {
    AlbumSet set;
    if (c.moved) set.moved["alb:trip:old"] = "alb:trip:new";
    int follows = 0, wakes = 0;
    album_watch::follow_moved(
        set,
        [&](const AlbumSet& s) -> std::expected<bool, qor_api::errors::ApiError> {
          ++follows;
          EXPECT_EQ(&s, &set);
          if (!c.answer) return std::unexpected(qor_api::errors::ApiError::internal("no"));
          return *c.answer;
        },
        [&] { ++wakes; });
    EXPECT_EQ(follows, c.follows) << c.moved;
    EXPECT_EQ(wakes, c.wakes) << c.moved;
  }
}

// ---- the engine state's watch ----

class EngineAlbumWatch : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    engine = make();
  }
  // Steps the loop until `done` holds; the turns run on real pool threads.
  template <class F>
  bool until(F done) {
    for (int i = 0; i < 6000; ++i) {
      loop.drain();
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  qor_async::TestLoop loop;
  std::shared_ptr<EngineState> engine;
  qor_async::JoinHandle<void> task;
};

TEST_F(EngineAlbumWatch, WithALibraryOneTurnRunsAtOnce) {
  engine->set_library(person_library());
  task = qor_async::spawn(loop.ex(), engine->watch_albums(15s, 45s));
  // Without waiting out a quiet period: the clock never moves.
  ASSERT_TRUE(until([&] { return engine->album_list().cached() != nullptr; }));
  EXPECT_EQ(engine->album_list().album_runs(), 1u);
  EXPECT_FALSE(engine->album_list().albums_wanted().load());
}

TEST_F(EngineAlbumWatch, WithoutALibraryAWakeUpGivesAFailedTurnAndTheWarning) {
  auto& log = qor_testkit::LogCapture::get();
  log.clear();
  task = qor_async::spawn(loop.ex(), engine->watch_albums(15s, 45s));
  loop.drain();
  clock->advance(10min);
  loop.drain();
  EXPECT_TRUE(log.with_message("the albums were not made again after a backup").empty());
  engine->photos_arrived();
  loop.drain();
  clock->advance(15s);
  ASSERT_TRUE(until(
      [&] { return !log.with_message("the albums were not made again after a backup").empty(); }));
  EXPECT_EQ(engine->album_list().album_runs(), 0u);
  EXPECT_FALSE(task.is_finished());
}

// Only a Viewer that shows no album yet asks for albums at once.
TEST_F(EngineAlbumWatch, PhotosArrivingOnAViewerWithoutAlbumsAskForThemAtOnce) {
  struct Case {
    std::string role;
    bool wanted;
  };
  const Case cases[] = {{"viewer", true}, {"photo_home", false}};
  int n = 0;
  for (const auto& c : cases) {
    photos = dir.path() / ("lib" + std::to_string(n++));
    engine->set_library(open_library(c.role));
    engine->album_list().albums_wanted().store(false);
    engine->photos_arrived();
    EXPECT_EQ(engine->album_list().albums_wanted().load(), c.wanted) << c.role;
  }
  // Without a library: only the wake-up.
  engine->set_library(std::nullopt);
  engine->album_list().albums_wanted().store(false);
  engine->photos_arrived();
  EXPECT_FALSE(engine->album_list().albums_wanted().load());
}

TEST_F(EngineAlbumWatch, TheWatchEndsOnceTheEngineStateIsDropped) {
  task = qor_async::spawn(loop.ex(), engine->watch_albums(15s, 45s));
  loop.drain();
  qor_async::Notify wake = engine->album_list().albums_wake();
  std::weak_ptr<EngineState> weak = engine;
  engine.reset();
  ASSERT_TRUE(weak.expired());
  EXPECT_FALSE(task.is_finished());
  wake.notify_one();
  loop.drain();
  EXPECT_TRUE(task.is_finished());
}

}  // namespace
}  // namespace qor_state::testing
