/*
 * Tests the event channel on a clock that moves only when a test advances it: what a full queue
 * keeps, how waits end and what closing leaves to read. Except in the test with a second thread,
 * nobody advances the clock, so each receive must find an item or a closed channel, or it would
 * hang.
 */
#include "channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qor/clock/manual_clock.hpp"
#include "qor/testkit/threads.hpp"

namespace qor_library::watch::detail {
namespace {

namespace fe = qor_file_events;

// The number goes into the path, so comparing events also checks their order.
fe::Result created(int i) {
  fe::Event e;
  e.kind = fe::Kind::create;
  e.paths = {"/lib/Anna/" + std::to_string(i) + ".jpg"};
  return e;
}

TEST(EventChannel, AFullChannelEndsInOneRescanRequestAndTakesEventsAgainOnceDrained) {
  auto clock = qor_clock::ManualClock::shared();
  EventChannel ch(clock, 4);
  // Events 0 to 2 are kept, event 3 is replaced by the request and the other 996 are dropped.
  for (int i = 0; i < 1000; ++i) ch.send(created(i));
  EXPECT_EQ(ch.size(), 4u);
  auto turn = ch.receive(std::chrono::milliseconds(500), 100);
  ASSERT_EQ(turn.items.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(turn.items[i], created(i));
  EXPECT_EQ(turn.items[3], lost_events());
  EXPECT_TRUE(turn.items[3]->needs_rescan);

  ch.send(created(7));
  turn = ch.receive(std::chrono::milliseconds(500), 100);
  ASSERT_EQ(turn.items.size(), 1u);
  EXPECT_EQ(turn.items[0], created(7));
}

TEST(EventChannel, EventsAfterTheRescanRequestWaitUntilItIsTaken) {
  auto clock = qor_clock::ManualClock::shared();
  EventChannel ch(clock, 4);
  for (int i = 0; i < 10; ++i) ch.send(created(i));
  // Taken in part: the request is still queued and covers what comes now.
  auto turn = ch.receive(std::chrono::milliseconds(500), 2);
  EXPECT_EQ(turn.items.size(), 2u);
  // Dropped although two places are free: event 2 and the request are still queued, and only an
  // empty queue ends the loss.
  ch.send(created(50));
  turn = ch.receive(std::chrono::milliseconds(500), 100);
  ASSERT_EQ(turn.items.size(), 2u);
  EXPECT_EQ(turn.items[1], lost_events());
}

TEST(EventChannel, WaitsRunOnTheClockAndStopWakesThem) {
  auto clock = qor_clock::ManualClock::shared();
  EventChannel ch(clock);
  std::atomic<int> woke{0};
  std::thread t([&] {
    auto turn = ch.receive(std::chrono::milliseconds(500), 10);
    EXPECT_TRUE(turn.items.empty());
    woke = 1;
    EXPECT_TRUE(ch.sleep(std::chrono::hours(1)));
    woke = 2;
  });
  // Gives the thread time to begin its wait. If the clock moved first, the 500 ms would be counted
  // from a later time.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woke.load(), 0);
  clock->advance(std::chrono::milliseconds(499));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(woke.load(), 0);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(qor_testkit::eventually([&] { return woke.load() == 1; }));
  // The thread may not have reached its sleep yet; the flag stays set, so the sleep ends either
  // way.
  ch.stop();
  t.join();
  EXPECT_EQ(woke.load(), 2);
}

TEST(EventChannel, AClosedChannelHandsOutWhatIsQueuedThenSaysClosed) {
  auto clock = qor_clock::ManualClock::shared();
  EventChannel ch(clock);
  ch.send(created(1));
  ch.close();
  ch.send(created(2));  // dropped: nobody sends after closing
  auto turn = ch.receive(std::chrono::milliseconds(500), 10);
  ASSERT_EQ(turn.items.size(), 1u);
  // Already true together with the last item, as this turn emptied the queue.
  EXPECT_TRUE(turn.closed);
  // No wait on a closed channel, even on a clock that never moves.
  turn = ch.receive(std::chrono::milliseconds(500), 10);
  EXPECT_TRUE(turn.items.empty());
  EXPECT_TRUE(turn.closed);
}

}  // namespace
}  // namespace qor_library::watch::detail
