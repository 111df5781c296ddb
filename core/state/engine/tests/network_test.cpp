// The network check in the engine state: the page's answer through the
// cache on a hand-set clock (reads counted by the cache), and the warm-up
// task, whose loop runs on a loop the test steps.
#include <gtest/gtest.h>

#include "qor/async/notify.hpp"
#include "qor/async/task.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/state/engine/network_warmup.hpp"
#include "qor/state/engine/online.hpp"
#include "qor/testkit/log_capture.hpp"
#include "qor/testkit/threads.hpp"
#include "state_fixture.hpp"

namespace qor_state::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The loop runs only inside drain(), so a test decides when the warm-up task moves on and can read
// the plain counters between steps. `task` is declared last, so its handle is destroyed before the
// sender and the loop.
class WarmupLoop : public ::testing::Test {
 protected:
  void start() {
    network_warmup::Warm warm = [this]() -> boost::asio::awaitable<bool> {
      ++warms;
      if (hold) co_await release.notified();
      co_return alive;
    };
    task = qor_async::spawn(loop.ex(), network_warmup::run(tx.subscribe(), std::move(warm)));
    loop.drain();
  }
  void send(std::uint64_t v) {
    tx.send(v);
    loop.drain();
  }

  qor_async::TestLoop loop;
  qor_async::watch::Sender<std::uint64_t> tx = qor_async::watch::channel<std::uint64_t>(0).first;
  qor_async::Notify release;
  bool hold = false;
  bool alive = true;
  int warms = 0;
  qor_async::JoinHandle<void> task;
};

TEST_F(WarmupLoop, NoStartNoWarmUpThenOnePerStart) {
  start();
  EXPECT_EQ(warms, 0);
  send(1);
  EXPECT_EQ(warms, 1);
  send(2);
  EXPECT_EQ(warms, 2);
}

TEST_F(WarmupLoop, ANodeStartedBeforeTheTaskIsWarmedForAtOnce) {
  // Sent before start() subscribes, so the task must look at the value it finds and not wait for
  // the next change. The value 3 still gives one warm-up, not three.
  tx.send(3);
  start();
  EXPECT_EQ(warms, 1);
}

TEST_F(WarmupLoop, StartsDuringAWarmUpGiveExactlyOneMore) {
  hold = true;
  start();
  send(1);
  EXPECT_EQ(warms, 1);
  // Both values arrive while the first warm-up is parked. A watch channel keeps only the latest,
  // so the task finds 3 afterwards and runs once more, for a total of 2.
  send(2);
  send(3);
  EXPECT_EQ(warms, 1);
  // Cleared before the wake, or the second warm-up would park too and the last drain could not
  // show that no third one follows.
  hold = false;
  release.notify_one();
  loop.drain();
  EXPECT_EQ(warms, 2);
  loop.drain();
  EXPECT_EQ(warms, 2);
}

TEST_F(WarmupLoop, EndsWhenTheStateOrTheCounterIsGone) {
  alive = false;
  start();
  send(1);
  EXPECT_EQ(warms, 1);
  EXPECT_TRUE(task.is_finished());

  alive = true;
  auto [tx2, rx2] = qor_async::watch::channel<std::uint64_t>(0);
  auto counted = [this]() -> boost::asio::awaitable<bool> {
    ++warms;
    co_return true;
  };
  auto second = qor_async::spawn(loop.ex(), network_warmup::run(std::move(rx2), counted));
  // Lets the task reach its wait on 0 first. The sender is then destroyed at the end of the inner
  // scope, which must end the task without a warm-up, so `warms` keeps the 1 from the first half.
  loop.drain();
  { auto gone = std::move(tx2); }
  loop.drain();
  EXPECT_TRUE(second.is_finished());
  EXPECT_EQ(warms, 1);
}

class NetworkTest : public StateTest {};

TEST_F(NetworkTest, WithoutANodeNothingListensAndTheCacheSharesOneRead) {
  auto state = make();
  EXPECT_FALSE(state->listening_now());
  EXPECT_FALSE(state->mdns_registered_now());
  const auto first = state->network_diagnostics(false);
  EXPECT_EQ(first["listening"], (json{{"addresses", json::array()}, {"port", 0}}));
  EXPECT_EQ(first["local_network_permission"], "unknown");
  EXPECT_EQ(first["firewall"]["kind"], "none");
  EXPECT_EQ(first["checked_ms"], 1'790'000'000'123);
  EXPECT_EQ(state->network_cache()->reads(), 1u);

  // Five seconds on: the cached checks, with this call's own time.
  clock->advance(5s);
  const auto second = state->network_diagnostics(false);
  EXPECT_EQ(state->network_cache()->reads(), 1u);
  EXPECT_EQ(second["checked_ms"], 1'790'000'005'123);
  auto without_time = [](json a) {
    a.erase("checked_ms");
    return a;
  };
  EXPECT_EQ(without_time(first), without_time(second));

  // A recheck reads again.
  state->network_diagnostics(true);
  EXPECT_EQ(state->network_cache()->reads(), 2u);
}

TEST_F(NetworkTest, TheWarmUpReadsOnlyOnceTheNodeHasStarted) {
  // The capture is shared between tests, so a finish message left by an earlier one would end the
  // wait below too soon.
  qor_testkit::LogCapture::get().clear();
  std::atomic<int> reading{0};
  StateSeams seams;
  seams.network_reading = [&] { ++reading; };
  auto state = make(std::move(seams));
  {
    qor_async::TestLoop loop;
    auto task = qor_async::spawn(loop.ex(), state->watch_network_warmup());
    loop.drain();
    EXPECT_EQ(reading, 0);  // no node: no warm-up

    state->online().generation.send(1);
    constexpr auto kDone = "network diagnostics: warm-up read finished";
    ASSERT_TRUE(qor_testkit::eventually([&] {
      loop.drain();
      return !qor_testkit::LogCapture::get().with_message(kDone).empty();
    }));
    EXPECT_EQ(reading, 1);
    // Nothing moves the hand-set clock during the read, so the time taken is exactly 0.
    EXPECT_EQ(qor_testkit::LogCapture::get().with_message(kDone)[0].fields.at("took_ms"), "0");
    // The page's first check finds the warm answer.
    state->network_diagnostics(false);
    EXPECT_EQ(reading, 1);
    // The state still holds the sender, so the task would go on waiting for another start. It is
    // aborted and drained before its loop goes away.
    task.abort();
    loop.drain();
  }
}

}  // namespace
}  // namespace qor_state::testing
