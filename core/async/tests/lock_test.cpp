/*
 * Steps tasks that contend for a lock through a `TestLoop`: each `drain` lets spawned tasks run as
 * far as they can, and the test then checks who has got in by reading a log or the lock's
 * counters. Locks and `Notify` objects go into the tasks by value, and the tests rely on such
 * copies sharing one state, since a share taken through a copy shows on the original. Holders stay
 * parked on a `Notify`, so the test decides when a share is given back. The timed case moves a
 * manual clock instead of waiting.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/async/async.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/clock/manual_clock.hpp"

namespace qa = qor_async;
using namespace std::chrono_literals;
using qa::asio::awaitable;
using Loop = qa::TestLoop;

namespace {

// Takes a share, notes it, and holds it until `release` is notified.
awaitable<void> hold(qa::RwLock lock, bool writer, std::string name, std::vector<std::string>& log,
                     qa::Notify release) {
  // Starts out empty so that one variable can take either kind of share. It lives in the
  // coroutine's frame, so the share goes back when the coroutine ends after `release`.
  qa::RwLock::Guard g;
  if (writer) {
    g = co_await lock.write();
  } else {
    g = co_await lock.read();
  }
  log.push_back(name);
  co_await release.notified();
}

}  // namespace

TEST(RwLock, AWaitingWriterKeepsLaterReadersOutAndEachGetsItsTurnInOrder) {
  Loop loop;
  qa::RwLock lock;
  std::vector<std::string> log;
  qa::Notify r1_done, r2_done, w_done, r3_done;
  auto r1 = qa::spawn(loop.ex(), hold(lock, false, "r1", log, r1_done));
  auto r2 = qa::spawn(loop.ex(), hold(lock, false, "r2", log, r2_done));
  loop.drain();
  EXPECT_EQ(lock.readers(), 2u);
  auto w = qa::spawn(loop.ex(), hold(lock, true, "w", log, w_done));
  loop.drain();
  // Spawned after the writer has been drained into the line, as the order of arrival is what is
  // being tested.
  auto r3 = qa::spawn(loop.ex(), hold(lock, false, "r3", log, r3_done));
  loop.drain();
  // The writer waits for both readers; the third reader waits behind it.
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2"}));
  // Readers alone hold the lock here, yet a further one is refused because a writer is waiting.
  EXPECT_FALSE(lock.try_read());
  r1_done.notify_one();
  loop.drain();
  // One of two readers has left; the writer still needs the other gone, so the log stays at two
  // names.
  EXPECT_EQ(log.size(), 2u);
  r2_done.notify_one();
  loop.drain();
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w"}));
  EXPECT_TRUE(lock.writing());
  w_done.notify_one();
  loop.drain();
  EXPECT_EQ(log, (std::vector<std::string>{"r1", "r2", "w", "r3"}));
  r3_done.notify_one();
  loop.drain();
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_TRUE(lock.try_write());
}

TEST(RwLock, ARequestThatTimesOutLeavesTheLine) {
  Loop loop;
  auto clock = qor_clock::ManualClock::shared();
  qa::RwLock lock;
  auto reader = lock.try_read();
  ASSERT_TRUE(reader);
  std::optional<bool> got;
  auto w = qa::spawn(loop.ex(),
                     [](qa::RwLock lock, qor_clock::SharedClock clock,
                        std::optional<bool>& got) -> awaitable<void> {
                       auto g = co_await lock.write_for(clock, 5s);
                       got = g.has_value();
                     }(lock, clock, got));
  loop.drain();
  // 4999 ms falls 1 ms short of the 5 s limit, so the request must still be waiting; the later
  // step of 1 ms reaches it exactly.
  clock->advance(4999ms);
  loop.drain();
  EXPECT_FALSE(got);
  clock->advance(1ms);
  loop.drain();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  // Nobody waits any more: a new reader enters beside the first.
  EXPECT_TRUE(lock.try_read());
  std::vector<std::string> log;
  qa::Notify done;
  auto r = qa::spawn(loop.ex(), hold(lock, false, "r", log, done));
  loop.drain();
  EXPECT_EQ(log, (std::vector<std::string>{"r"}));
  done.notify_one();
  loop.drain();
}

TEST(Mutex, OneHolderAtATimeAndTheGuardMayMove) {
  Loop loop;
  qa::Mutex m;
  std::vector<std::string> log;
  auto first = m.try_lock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(m.try_lock());
  qa::Notify done;
  auto waiter =
      qa::spawn(loop.ex(),
                [](qa::Mutex m, std::vector<std::string>& log, qa::Notify done) -> awaitable<void> {
                  auto g = co_await m.lock();
                  log.push_back("second");
                  co_await done.notified();
                }(m, log, done));
  loop.drain();
  EXPECT_TRUE(log.empty());
  qa::Mutex::Guard moved = std::move(*first);
  // Destroys the guard that was moved from. This must not unlock the mutex, since `moved` now owns
  // the lock, so the waiter stays out.
  first.reset();
  loop.drain();
  EXPECT_TRUE(log.empty());
  EXPECT_TRUE(moved.held());
  moved.release();
  loop.drain();
  EXPECT_EQ(log, (std::vector<std::string>{"second"}));
  EXPECT_TRUE(m.locked());
  // Stopping the task destroys its frame and the guard `g` within it, which frees the mutex
  // without `done` ever being notified.
  waiter.abort();
  loop.drain();
  EXPECT_FALSE(m.locked());
}
