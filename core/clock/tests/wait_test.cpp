/*
 * Runs `ClockWait` with a second thread on a manual clock, once to its deadline and once to a
 * signal, and then on the real clock in a single thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qor/clock/manual_clock.hpp"
#include "qor/clock/wait.hpp"

using namespace std::chrono_literals;
using qor_clock::ClockWait;

TEST(ClockWait, ManualDeadlinePassesOnlyWhenTheClockIsMoved) {
  auto clock = qor_clock::ManualClock::shared();
  ClockWait wait(clock);
  // Fixed before the thread starts, so the outcome is the same whether the waiter is already
  // asleep or not yet running when the clock moves.
  const auto deadline = clock->monotonic().saturating_add(5s);
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    std::unique_lock lock(wait.mutex());
    result = wait.wait_until(lock, deadline, [] { return false; }) ? 1 : 0;
  });
  clock->advance(4999ms);
  std::this_thread::sleep_for(20ms);  // only to give a wrong early return its chance
  EXPECT_EQ(result.load(), -1);
  clock->advance(1ms);
  waiter.join();
  EXPECT_EQ(result.load(), 0);
}

TEST(ClockWait, ManualWaitEndsWhenSignalled) {
  auto clock = qor_clock::ManualClock::shared();
  ClockWait wait(clock);
  bool ready = false;
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    std::unique_lock lock(wait.mutex());
    result = wait.wait_for(lock, 60s, [&] { return ready; }) ? 1 : 0;
  });
  {
    std::lock_guard lock(wait.mutex());
    ready = true;
  }
  wait.notify_all();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  // The manual clock still shows its starting time, so the signal ended the wait and not the
  // limit.
  EXPECT_EQ(clock->monotonic(), qor_clock::MonoTime::from_parts(1000, 0));
}

TEST(ClockWait, SystemClockWaitsInRealTime) {
  ClockWait wait(qor_clock::SystemClock::shared());
  std::unique_lock lock(wait.mutex());
  EXPECT_FALSE(wait.wait_for(lock, 5ms, [] { return false; }));
  // A condition that already holds returns before any sleep, so the hour is not spent.
  EXPECT_TRUE(wait.wait_for(lock, 1h, [] { return true; }));
}
