/*
 * Checks how tasks start, end, fail and get stopped, alone, in a `TaskSet`, as branches of
 * `select`, and on the threads of a `Runtime`. Most cases run on a `TestLoop`, where nothing moves
 * until `drain`, so state can be checked between steps; the `Runtime` cases use real threads and
 * block for their results. A recurring tool is a coroutine parked on a `Notify` that never fires:
 * the sole way out is to be stopped, and its guard counts each time that happens. Results come
 * back as values that hold either the outcome or an error with a code.
 */
#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qor/async/async.hpp"
#include "qor/async/test_loop.hpp"

using namespace std::chrono_literals;
namespace qa = qor_async;
using qa::asio::awaitable;
using Loop = qa::TestLoop;

namespace {

// Sets a flag when destroyed, to show that a stopped task unwound.
struct Guard {
  // Atomic because the `Runtime` test may unwind tasks on several workers at once.
  std::atomic<int>* dropped;
  ~Guard() { ++*dropped; }
};

awaitable<int> wait_forever(qa::Notify never, std::atomic<int>* dropped) {
  // Built when the body first runs, not when the coroutine is created, so the count covers just
  // those tasks that had begun.
  Guard g{dropped};
  co_await never.notified();
  co_return 1;
}

}  // namespace

TEST(Task, DroppingTheHandleStopsTheTaskAndRunsItsDestructors) {
  Loop loop;
  std::atomic<int> dropped = 0;
  qa::Notify never;
  {
    auto h = qa::spawn(loop.ex(), wait_forever(never, &dropped));
    // Lets the task reach its wait, so that the guard exists before the handle goes out of scope.
    loop.drain();
    EXPECT_FALSE(h.is_finished());
    EXPECT_EQ(dropped, 0);
  }
  loop.drain();
  EXPECT_EQ(dropped, 1);

  // The same through abort(), seen by a joiner.
  auto h = qa::spawn(loop.ex(), wait_forever(never, &dropped));
  loop.drain();
  h.abort();
  // The outer optional tells whether the joiner got an answer at all; the inner result tells how
  // the task ended.
  std::optional<qa::TaskResult<int>> r;
  auto j = qa::spawn(loop.ex(), [](qa::JoinHandle<int>& h, auto& r) -> awaitable<void> {
    r = co_await h.join();
  }(h, r));
  loop.drain();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().code(), "cancelled");
  // The count carries on from the first half: one from the dropped handle and one from `abort()`.
  EXPECT_EQ(dropped, 2);
}

TEST(Task, StopsAtTheNextAwaitWhenAbortedWhileRunning) {
  Loop loop;
  std::atomic<int> steps = 0;
  qa::Notify gate;
  // The body has to reach its own handle, which exists only once `spawn` has returned. It
  // therefore takes a reference to this pointer and waits at `gate` until the pointer has been
  // set.
  qa::JoinHandle<void>* self = nullptr;
  auto body = [](qa::Notify gate, std::atomic<int>& steps,
                 qa::JoinHandle<void>*& self) -> awaitable<void> {
    co_await gate.notified();
    self->abort();  // while running: nothing is being awaited
    ++steps;
    // The first wait after the abort, and so the point where the stop takes effect. `steps` has
    // gone from 0 to 1 by then and stays there.
    co_await qa::asio::post(co_await qa::asio::this_coro::executor, qa::asio::use_awaitable);
    ++steps;  // never reached
  };
  auto h = qa::spawn(loop.ex(), body(gate, steps, self));
  self = &h;
  gate.notify_one();
  loop.drain();
  EXPECT_EQ(steps, 1);
  EXPECT_TRUE(h.is_finished());
}

TEST(Task, ResultsAndExceptionsBecomeValues) {
  Loop loop;
  auto ok = qa::spawn(loop.ex(), []() -> awaitable<std::string> { co_return "done"; }());
  auto bad = qa::spawn(loop.ex(), []() -> awaitable<int> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would leave the
    // call itself, before `spawn` had a task to catch it in.
    co_return 0;
  }());
  loop.drain();
  // The loop runs on this same thread, so the blocking wait comes after `drain`, when the task has
  // already ended.
  auto r1 = ok.wait_blocking();
  ASSERT_TRUE(r1.has_value());
  EXPECT_EQ(*r1, "done");
  auto r2 = bad.wait_blocking();
  ASSERT_FALSE(r2.has_value());
  EXPECT_EQ(r2.error().code(), "task_stopped");
  EXPECT_EQ(r2.error().message(), "the task stopped: boom");
}

TEST(TaskSet, TheFirstToEndStopsTheRest) {
  Loop loop;
  std::atomic<int> dropped = 0;
  qa::Notify never;
  qa::Notify go;
  // From the outside in: whether `join_first` has returned, whether it had a task to report, and
  // whether that task gave a value or an error. The three stars further down peel these off to
  // reach 7.
  std::optional<std::optional<qa::TaskResult<int>>> first;
  // The coroutine reaches its captures through the closure, so `body` has to stay alive until the
  // driver has finished.
  auto body = [&]() -> awaitable<void> {
    qa::TaskSet<int> set(co_await qa::asio::this_coro::executor);
    set.spawn(wait_forever(never, &dropped));
    set.spawn([](qa::Notify go) -> awaitable<int> {
      co_await go.notified();
      co_return 7;
    }(go));
    set.spawn(wait_forever(never, &dropped));
    first = co_await set.join_first();
    EXPECT_EQ(set.size(), 0u);
  };
  auto driver = qa::spawn(loop.ex(), body());
  loop.drain();
  EXPECT_FALSE(first.has_value());
  go.notify_one();
  loop.drain();
  ASSERT_TRUE(first.has_value() && first->has_value() && (*first)->has_value());
  EXPECT_EQ(***first, 7);
  EXPECT_EQ(dropped, 2);  // both others unwound before join_first returned
  EXPECT_TRUE(driver.is_finished());
}

// A task that ends before its first wait finishes while `spawn` is still
// starting it; neither side may wait on the other.
TEST(TaskSet, ATaskThatEndsAtOnceIsJoined) {
  Loop loop;
  std::vector<int> got;
  auto body = [&]() -> awaitable<void> {
    qa::TaskSet<int> set(co_await qa::asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) {
      set.spawn([](int n) -> awaitable<int> { co_return n; }(i));
    }
    // An empty result means no tasks are left, which ends the loop.
    while (auto r = co_await set.join_next()) {
      if (r->has_value()) got.push_back(**r);
    }
  };
  auto driver = qa::spawn(loop.ex(), body());
  loop.drain();
  // Sorted because the order in which the tasks are joined is not part of what is checked.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(driver.is_finished());
}

TEST(TaskSet, DroppingTheSetStopsItsTasks) {
  Loop loop;
  std::atomic<int> dropped = 0;
  qa::Notify never;
  {
    qa::TaskSet<int> set(loop.ex());
    set.spawn(wait_forever(never, &dropped));
    set.spawn(wait_forever(never, &dropped));
    loop.drain();
    EXPECT_EQ(dropped, 0);
  }
  loop.drain();
  EXPECT_EQ(dropped, 2);
}

TEST(Select, FirstToEndWinsAndLosersAreCancelledBeforeItReturns) {
  Loop loop;
  std::atomic<int> dropped = 0;
  qa::Notify never;
  auto [tx, rx] = qa::oneshot::channel<std::string>();
  // Alternative i belongs to branch i; the branch that returns nothing is represented by
  // `std::monostate`.
  std::optional<std::variant<int, qa::TaskResult<std::string>, std::monostate>> got;
  // No count can be -1, so a later 1 proves that the line after `select` ran.
  int dropped_at_return = -1;
  auto body = [&](qa::oneshot::Receiver<std::string> rx) -> awaitable<void> {
    got =
        co_await qa::select(wait_forever(never, &dropped), rx.recv(),
                            [](qa::Notify n) -> awaitable<void> { co_await n.notified(); }(never));
    dropped_at_return = dropped;
  };
  auto h = qa::spawn(loop.ex(), body(std::move(rx)));
  loop.drain();
  EXPECT_FALSE(got.has_value());
  ASSERT_TRUE(tx.send("hello").has_value());
  loop.drain();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->index(), 1u);
  EXPECT_EQ(std::get<1>(*got).value(), "hello");
  // Of the two losers just the first carries a guard, hence 1. The copy is taken inside the body,
  // right after `select`, to show that unwinding was complete by then.
  EXPECT_EQ(dropped_at_return, 1);
}

TEST(Select, AnExceptionOfTheFirstToEndIsRethrown) {
  Loop loop;
  qa::Notify never;
  std::string caught;
  auto body = [&]() -> awaitable<void> {
    try {
      co_await qa::select([](qa::Notify n) -> awaitable<void> { co_await n.notified(); }(never),
                          []() -> awaitable<int> {
                            throw std::runtime_error("lost");
                            // Keeps the lambda a coroutine, so that the exception arises inside
                            // the branch and not while the arguments of `select` are being built.
                            co_return 1;
                          }());
    } catch (const std::exception& e) {
      caught = e.what();
    }
  };
  auto h = qa::spawn(loop.ex(), body());
  loop.drain();
  EXPECT_EQ(caught, "lost");
  EXPECT_TRUE(h.is_finished());
}

TEST(RunBlocking, ValuesExceptionsAndAPoolThatKeepsWorking) {
  qa::Runtime rt({.workers = 2, .blocking_threads = 2});
  auto r = rt.block_on([]() -> awaitable<void> {
    auto v = co_await qa::run_blocking([] { return qa::current_thread_name(); });
    EXPECT_TRUE(v.has_value());
    // `rfind` with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(v->rfind("qor-blocking-", 0), 0u) << *v;

    auto bad = co_await qa::run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    EXPECT_FALSE(bad.has_value());
    if (!bad) {
      EXPECT_EQ(bad.error().code(), "task_stopped");
      EXPECT_EQ(bad.error().message(), "the task stopped: disk on fire");
    }
    // An `int` is not a `std::exception` and has no `what()`, yet it too must come back as an
    // error.
    auto odd = co_await qa::run_blocking([] { throw 42; });
    EXPECT_FALSE(odd.has_value());

    // Both threads survived: more calls than threads still complete.
    int sum = 0;
    // Adds 0 + 1 + 2 + 3 + 4 = 10, with each call awaited before the next begins.
    for (int i = 0; i < 5; ++i) sum += (co_await qa::run_blocking([i] { return i; })).value();
    EXPECT_EQ(sum, 10);
  }());
  EXPECT_TRUE(r.has_value());
}

TEST(RunBlocking, ACancelledCallerStopsWithoutWaitingForTheFunction) {
  qa::Runtime rt({.workers = 2, .blocking_threads = 1});
  std::atomic<bool> release = false;
  std::atomic<bool> started = false;
  auto body = [&]() -> awaitable<void> {
    co_await qa::run_blocking([&] {
      started = true;
      while (!release) std::this_thread::yield();
    });
  };
  auto h = rt.spawn(body());
  while (!started) std::this_thread::yield();
  // Comes after `started` is seen, so the function already occupies the one blocking thread and
  // cannot simply be taken off a queue.
  h.abort();
  auto r = h.wait_blocking();  // ends while the function still runs
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), "cancelled");
  release = true;
}

TEST(Runtime, WorkersAreNamedAndShutdownStopsEveryTask) {
  std::atomic<int> dropped = 0;
  qa::Notify never;
  qa::Runtime rt({.workers = 3});
  EXPECT_EQ(rt.workers(), 3u);
  auto name =
      rt.block_on([]() -> awaitable<std::string> { co_return qa::current_thread_name(); }());
  ASSERT_TRUE(name.has_value());
  EXPECT_EQ(name->rfind("qor-worker-", 0), 0u) << *name;
  // Dropping a handle stops its task, so `detach` is needed to leave that to `shutdown`.
  for (int i = 0; i < 10; ++i) rt.spawn(wait_forever(never, &dropped)).detach();
  EXPECT_TRUE(rt.shutdown(5s));
  // Reaching 10 takes each body having both begun and unwound, since the guard is created inside
  // it.
  EXPECT_EQ(dropped, 10);
}

TEST(Thread, NamedThreadsCarryTheirNameCutTo15Bytes) {
  std::string seen_short, seen_long;
  auto a = qa::start_thread("qor-watcher", [&] { seen_short = qa::current_thread_name(); });
  auto b = qa::start_thread("qor-a-very-long-thread-name",
                            [&] { seen_long = qa::current_thread_name(); });
  // The joins must come before the strings are read, as the threads write them without any lock.
  a.join();
  b.join();
  EXPECT_EQ(seen_short, "qor-watcher");
  // Exactly the first 15 bytes of the longer name; the shorter one has 11 and is kept whole.
  EXPECT_EQ(seen_long, "qor-a-very-long");
}

TEST(Select, BranchesReadyAtOnceTakeNothingWhenTheyLose) {
  Loop loop;
  for (int round = 0; round < 20; ++round) {
    auto [tx, rx] = qa::mpsc::channel<int>(4);
    qa::Notify n;
    qa::Semaphore sem(1);
    ASSERT_TRUE(tx.try_send(round).has_value());
    // The item, the notice and the permit are all there before `select` starts, so each branch
    // could finish at once.
    n.notify_one();
    std::optional<std::size_t> winner;
    auto body = [](qa::mpsc::Receiver<int>& rx, qa::Notify n, qa::Semaphore sem, int round,
                   std::optional<std::size_t>& winner) -> awaitable<void> {
      // Vary which branch comes first.
      if (round % 3 == 0) {
        auto r = co_await qa::select(rx.recv(), n.notified(), sem.acquire());
        winner = r.index();
      } else if (round % 3 == 1) {
        auto r = co_await qa::select(n.notified(), sem.acquire(), rx.recv());
        // Maps the index back to one numbering for all orders: 0 is the item, 1 the notice, 2 the
        // permit. Here the notice comes first, so 0 becomes 1, 1 becomes 2, and 2 becomes 3 % 3 =
        // 0.
        winner = (r.index() + 1) % 3;
      } else {
        auto r = co_await qa::select(sem.acquire(), rx.recv(), n.notified());
        // The permit comes first here: 0 becomes 2, 1 becomes 3 % 3 = 0, and 2 becomes 4 % 3 = 1.
        winner = (r.index() + 2) % 3;
      }
    };
    auto h = qa::spawn(loop.ex(), body(rx, n, sem, round, winner));
    loop.drain();
    ASSERT_TRUE(winner.has_value());
    // Whatever lost still holds its value: the item, the permit, the slot.
    EXPECT_EQ(rx.try_recv().has_value(), *winner != 0) << round;
    EXPECT_EQ(sem.available(), 1u) << round;  // the winner's permit was dropped again
    bool permit_left = false;
    auto probe = [](qa::Notify n, bool& left) -> awaitable<void> {
      co_await n.notified();
      left = true;
    };
    // A notice that is still stored lets the probe through at once. If `select` used it up, the
    // probe stays parked and is stopped when `p` is dropped at the end of the round.
    auto p = qa::spawn(loop.ex(), probe(n, permit_left));
    loop.drain();
    EXPECT_EQ(permit_left, *winner != 1) << round;
  }
}
