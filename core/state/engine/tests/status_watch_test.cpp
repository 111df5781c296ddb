// The status watch on a loop the test steps and a hand-set clock: when it
// computes (counted by a stand-in computation), and the engine state's
// publish step and watch over a real library.
#include <gtest/gtest.h>

#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/state/engine/status_watch.hpp"
#include "qor/testkit/threads.hpp"
#include "status_fixture.hpp"

namespace qor_state::testing {
namespace {

using namespace std::chrono_literals;

class WatchLoop : public ::testing::Test {
 protected:
  void start() {
    auto counting = [](int& n) {
      return [&n]() -> boost::asio::awaitable<bool> {
        ++n;
        co_return true;
      };
    };
    task = qor_async::spawn(loop.ex(), status_watch::run(bus->subscribe(), clock, 500ms, 10s,
                                                         counting(firsts), counting(steps)));
    loop.drain();
  }
  void publish(std::string_view type) {
    bus->publish(type, 0, json::object());
    loop.drain();
  }
  void wait(std::chrono::milliseconds d) {
    clock->advance(d);
    loop.drain();
  }

  qor_async::TestLoop loop;
  std::shared_ptr<qor_clock::ManualClock> clock = qor_clock::ManualClock::shared();
  std::shared_ptr<qor_api::events::EventBus> bus =
      std::make_shared<qor_api::events::EventBus>(clock);
  int firsts = 0;
  int steps = 0;
  qor_async::JoinHandle<void> task;
};

TEST_F(WatchLoop, QuietEventsOnlyWaitForTheCheckInterval) {
  start();
  EXPECT_EQ(firsts, 1);
  for (auto type : {"previews.ready", "job.progress", "mirror.progress", "status.changed",
                    "albums.updated", "albums.folders"}) {
    publish(type);
  }
  wait(9'999ms);
  EXPECT_EQ(steps, 0);
  wait(1ms);
  EXPECT_EQ(steps, 1);
  // Each step starts a fresh interval.
  wait(9'999ms);
  EXPECT_EQ(steps, 1);
  wait(1ms);
  EXPECT_EQ(steps, 2);
}

TEST_F(WatchLoop, ABurstGivesOneComputationHalfASecondAfterItsLastEvent) {
  start();
  publish("photos.added");
  wait(100ms);
  publish("photos.added");
  wait(100ms);
  publish("photos.added");
  wait(499ms);
  EXPECT_EQ(steps, 0);
  wait(1ms);
  EXPECT_EQ(steps, 1);
  wait(5s);
  EXPECT_EQ(steps, 1);
  // The interval counts from that step, not from the start.
  wait(4'999ms);
  EXPECT_EQ(steps, 1);
  wait(1ms);
  EXPECT_EQ(steps, 2);
}

TEST_F(WatchLoop, AnyEventInsideTheWindowPushesItsEndOut) {
  start();
  publish("device.online");
  wait(300ms);
  publish("job.progress");
  wait(499ms);
  EXPECT_EQ(steps, 0);
  wait(1ms);
  EXPECT_EQ(steps, 1);
}

TEST_F(WatchLoop, AReceiverThatLostEventsComputesAtOnce) {
  start();
  // Published without the loop running: the watch falls 44 behind the 256
  // its receiver holds.
  for (int i = 0; i < 300; ++i) bus->publish("previews.ready", 0, json::object());
  loop.drain();
  EXPECT_EQ(steps, 1);
  wait(9'999ms);
  EXPECT_EQ(steps, 1);
}

TEST_F(WatchLoop, AClosedBusEndsTheWatch) {
  start();
  EXPECT_FALSE(task.is_finished());
  bus.reset();
  loop.drain();
  EXPECT_TRUE(task.is_finished());
  EXPECT_EQ(steps, 0);
}

TEST_F(WatchLoop, AGoneEngineEndsTheWatch) {
  task = qor_async::spawn(loop.ex(), status_watch::run(
                                         bus->subscribe(), clock, 500ms, 10s,
                                         []() -> boost::asio::awaitable<bool> { co_return false; },
                                         []() -> boost::asio::awaitable<bool> { co_return true; }));
  loop.drain();
  EXPECT_TRUE(task.is_finished());
}

TEST_F(StatusTest, OnlyAChangedStatusIsPublishedAndRaisesTheVersion) {
  family();
  open();
  node_up();
  auto rx = bus->subscribe();
  json last = state->status();
  EXPECT_FALSE(state->publish_status_if_changed(last));
  EXPECT_EQ(bus->status_version().load(), 0u);
  EXPECT_FALSE(rx.try_recv());

  {
    // A move whose removal was written: this computer moved its family.
    auto move = state->moves().lock();
    move->file = qor_roles::move::MoveFile{1, std::nullopt, std::nullopt, 1, 2};
  }
  EXPECT_TRUE(state->publish_status_if_changed(last));
  EXPECT_EQ(last["state"], "moved");
  EXPECT_EQ(bus->status_version().load(), 1u);
  auto e = rx.try_recv();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->type, "status.changed");
  EXPECT_EQ((*e)->data, last);
  EXPECT_EQ((*e)->at_ms, static_cast<std::int64_t>(clock->wall_ms()));
  EXPECT_EQ(bus->hello("1.0", "1.2.3")["data"]["status_version"], 1u);

  // Null after a failed computation: whatever comes next is a change.
  last = nullptr;
  EXPECT_TRUE(state->publish_status_if_changed(last));
  EXPECT_EQ(bus->status_version().load(), 2u);
}

TEST_F(StatusTest, TheWatchPublishesAChangeButNeverTheFirstStatus) {
  family();
  open();
  node_up();
  qor_async::TestLoop loop;
  auto rx = bus->subscribe();
  auto task = qor_async::spawn(loop.ex(), state->watch_status(500ms, 10s));
  // The first status is computed on the blocking pool; a check interval
  // later it is compared again and found the same.
  ASSERT_TRUE(qor_testkit::eventually([&] {
    loop.drain();
    return computed.load() == 1;
  }));
  // Moved a second at a time: the watch arms its timer only once the
  // first computation is back from the pool.
  ASSERT_TRUE(qor_testkit::eventually([&] {
    loop.drain();
    clock->advance(1s);
    loop.drain();
    return computed.load() >= 2;
  }));
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(bus->status_version().load(), 0u);

  {
    // A move whose removal was written: this computer moved its family.
    auto move = state->moves().lock();
    move->file = qor_roles::move::MoveFile{1, std::nullopt, std::nullopt, 1, 2};
  }
  bus->publish("device.online", 0, json::object());
  std::optional<qor_api::events::EventPtr> changed;
  ASSERT_TRUE(qor_testkit::eventually([&] {
    loop.drain();
    clock->advance(100ms);
    loop.drain();
    while (auto e = rx.try_recv()) {
      if ((*e)->type == "status.changed") changed = *e;
    }
    return changed.has_value();
  }));
  EXPECT_EQ((*changed)->data["state"], "moved");
  EXPECT_EQ(bus->status_version().load(), 1u);
  task.abort();
  loop.drain();
}

}  // namespace
}  // namespace qor_state::testing
