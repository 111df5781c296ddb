/*
 * Checks `sleep` and `timeout` against a clock that is passed in. Most cases use a manual clock
 * and repeat one pattern: `drain` so that the task is waiting on its deadline, advance the clock,
 * then `drain` again so that a due timer can wake it. Stopping just short of the deadline before
 * crossing it pins down the exact moment. One case runs on the system clock with real threads and
 * therefore checks a range of elapsed time.
 */
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "qor/async/async.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/clock/manual_clock.hpp"

namespace time_test {

using namespace std::chrono_literals;
namespace qa = qor_async;
using qa::asio::awaitable;
using Loop = qa::TestLoop;

namespace {

// Counts unwound operations; the tests read the count after `drain` or `block_on` has returned.
struct Guard {
  int* dropped;
  ~Guard() { ++*dropped; }
};

// An operation that never ends by itself.
awaitable<int> never_ends(qa::Notify never, int* dropped) {
  Guard g{dropped};
  co_await never.notified();
  co_return 0;
}

}  // namespace

TEST(Time, SleepOnTheManualClockEndsWhenTheClockReachesTheDeadline) {
  Loop loop;
  auto clock = qor_clock::ManualClock::shared();
  bool woke = false;
  auto body = [](qor_clock::SharedClock c, bool& woke) -> awaitable<void> {
    co_await qa::sleep(c, 300s);
    woke = true;
  };
  auto h = qa::spawn(loop.ex(), body(clock, woke));
  // The sleep has to begin before the clock moves, as its 300 s count from the clock's time at
  // that point.
  loop.drain();
  clock->advance(299s);
  loop.drain();
  EXPECT_FALSE(woke);
  clock->set_wall_ms(0);  // wall time does not drive deadlines
  loop.drain();
  EXPECT_FALSE(woke);
  // 299 s + 1 s makes exactly 300 s, so reaching the deadline is enough; it need not be passed.
  clock->advance(1s);
  loop.drain();
  EXPECT_TRUE(woke);
}

TEST(Time, TimeoutOnTheManualClockFiresAtTheDeadlineAndNotBefore) {
  Loop loop;
  auto clock = qor_clock::ManualClock::shared();
  qa::Notify never;
  int dropped = 0;
  // Empty until `timeout` returns, which tells "still waiting" apart from "ended with an error".
  std::optional<std::expected<int, qa::Error>> r;
  auto body = [](qor_clock::SharedClock c, qa::Notify never, int* dropped,
                 std::optional<std::expected<int, qa::Error>>& r) -> awaitable<void> {
    r = co_await qa::timeout(c, 1s, never_ends(never, dropped));
  };
  auto h = qa::spawn(loop.ex(), body(clock, never, &dropped, r));
  loop.drain();
  clock->advance(999ms);
  loop.drain();
  EXPECT_FALSE(r.has_value());
  // Brings the total to 999 ms + 1 ms = 1 s, the limit itself.
  clock->advance(1ms);
  loop.drain();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().code(), "timed_out");
  EXPECT_EQ(dropped, 1);  // the operation was stopped and unwound
}

TEST(Time, AnOperationThatEndsInTimeKeepsItsValue) {
  Loop loop;
  auto clock = qor_clock::ManualClock::shared();
  auto [tx, rx] = qa::oneshot::channel<int>();
  // Three layers: whether `timeout` has returned, whether it was in time, and what the receiver
  // itself reported. A failed receive would thus differ from a timeout.
  std::optional<std::expected<qa::TaskResult<int>, qa::Error>> r;
  auto body =
      [](qor_clock::SharedClock c, qa::oneshot::Receiver<int> rx,
         std::optional<std::expected<qa::TaskResult<int>, qa::Error>>& r) -> awaitable<void> {
    r = co_await qa::timeout(c, 1s, rx.recv());
  };
  auto h = qa::spawn(loop.ex(), body(clock, std::move(rx), r));
  loop.drain();
  // The clock has not moved since the wait began, so the value arrives within the limit.
  ASSERT_TRUE(tx.send(5).has_value());
  loop.drain();
  ASSERT_TRUE(r.has_value() && r->has_value() && (*r)->has_value());
  EXPECT_EQ(***r, 5);
  clock->advance(10s);  // the cancelled timer is gone and wakes nobody
  loop.drain();
}

TEST(Time, TimeoutOnTheSystemClockFiresAfterAboutOneSecond) {
  qa::Runtime rt({.workers = 2});
  qa::Notify never;
  int dropped = 0;
  auto clock = qor_clock::SystemClock::shared();
  auto start = std::chrono::steady_clock::now();
  // `block_on` wraps the outcome in a result of its own, so `r` holding a value means only that
  // the task ran to its end; the timeout is the error one layer further in.
  auto r = rt.block_on(qa::timeout(clock, 1s, never_ends(never, &dropped)));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().code(), "timed_out");
  // The lower bound is strict because a timer must not fire early, while a late wake-up is
  // tolerated.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 10s);  // generous: sanitizers and a busy machine
  EXPECT_EQ(dropped, 1);
}

}  // namespace time_test
