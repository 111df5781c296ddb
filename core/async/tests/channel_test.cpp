#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "qor/async/async.hpp"
#include "qor/async/test_loop.hpp"
#include "qor/clock/manual_clock.hpp"

namespace qa = qor_async;
using qa::asio::awaitable;
using Loop = qa::TestLoop;

TEST(Broadcast, ASlowReceiverGetsTheNewestItemsAndLearnsHowManyItMissed) {
  auto [tx, rx] = qa::broadcast::channel<int>(256);
  for (int i = 0; i < 300; ++i) EXPECT_EQ(tx.send(i), 1u);  // returns at once: never waits
  auto first = rx.try_recv();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind(), qa::Error::Kind::lagged);
  EXPECT_EQ(first.error().missed(), 44u);
  EXPECT_EQ(first.error().message(), "the receiver fell behind and missed 44 items");
  for (int i = 44; i < 300; ++i) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v.has_value()) << i;
    EXPECT_EQ(*v, i);
  }
  EXPECT_EQ(rx.try_recv().error().kind(), qa::Error::Kind::empty);
}

TEST(Broadcast, WaitingReceiversEachGetEveryItemThenClosed) {
  Loop loop;
  auto [tx, rx] = qa::broadcast::channel<std::string>(4);
  auto rx2 = tx.subscribe();
  std::vector<std::string> got1, got2;
  auto reader = [](qa::broadcast::Receiver<std::string> rx,
                   std::vector<std::string>& out) -> awaitable<void> {
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) {
        out.push_back(v.error().code());
        co_return;
      }
      out.push_back(*v);
    }
  };
  auto h1 = qa::spawn(loop.ex(), reader(std::move(rx), got1));
  auto h2 = qa::spawn(loop.ex(), reader(std::move(rx2), got2));
  loop.drain();
  tx.send("a");
  loop.drain();
  tx.send("b");
  tx.send("c");
  { auto dropped = std::move(tx); }
  loop.drain();
  std::vector<std::string> want = {"a", "b", "c", "closed"};
  EXPECT_EQ(got1, want);
  EXPECT_EQ(got2, want);
}

TEST(Watch, AChangeWhileNobodyWaitsIsSeenByTheNextWait) {
  Loop loop;
  auto [tx, rx] = qa::watch::channel<int>(1);
  int wakes = 0;
  auto waiter = [](qa::watch::Receiver<int>& rx, int& wakes) -> awaitable<void> {
    while (co_await rx.changed()) ++wakes;
  };
  EXPECT_FALSE(rx.has_changed());  // the value present at subscribe counts as seen
  tx.send(2);                      // nobody waits yet
  EXPECT_TRUE(rx.has_changed());
  auto h = qa::spawn(loop.ex(), waiter(rx, wakes));
  loop.drain();
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(rx.borrow(), 2);
  tx.send(3);  // a waiter wakes on each change
  loop.drain();
  EXPECT_EQ(wakes, 2);
  tx.send(4);
  tx.send(5);  // changes between two waits collapse into one
  loop.drain();
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(rx.borrow_and_update(), 5);

  auto late = tx.subscribe();
  EXPECT_FALSE(late.has_changed());
  tx.send_modify([](int& v) { v += 10; });
  EXPECT_TRUE(late.has_changed());
  EXPECT_EQ(late.borrow_and_update(), 15);
  { auto gone = std::move(tx); }
  loop.drain();
  EXPECT_TRUE(h.is_finished());  // changed() reports the closed channel
}

TEST(Notify, APermitGivenBeforeTheWaitIsKeptButOnlyOne) {
  Loop loop;
  qa::Notify n;
  int woke = 0;
  auto waiter = [](qa::Notify n, int& woke) -> awaitable<void> {
    co_await n.notified();
    ++woke;
  };
  n.notify_one();
  n.notify_one();  // permits do not add up
  auto a = qa::spawn(loop.ex(), waiter(n, woke));
  auto b = qa::spawn(loop.ex(), waiter(n, woke));
  loop.drain();
  EXPECT_EQ(woke, 1);
  n.notify_one();
  loop.drain();
  EXPECT_EQ(woke, 2);

  // notify_waiters wakes those waiting now and leaves no permit behind.
  auto c = qa::spawn(loop.ex(), waiter(n, woke));
  auto d = qa::spawn(loop.ex(), waiter(n, woke));
  loop.drain();
  n.notify_waiters();
  loop.drain();
  EXPECT_EQ(woke, 4);
  auto e = qa::spawn(loop.ex(), waiter(n, woke));
  loop.drain();
  EXPECT_EQ(woke, 4);
}

TEST(Notify, TryTakeTakesTheStoredPermitOnce) {
  Loop loop;
  qa::Notify n;
  EXPECT_FALSE(n.try_take());
  n.notify_one();
  qa::Notify copy = n;  // copies share the permit
  EXPECT_TRUE(copy.try_take());
  EXPECT_FALSE(n.try_take());
  // A taken permit no longer ends a wait.
  n.notify_one();
  ASSERT_TRUE(n.try_take());
  bool woke = false;
  auto waiter = [](qa::Notify n, bool& woke) -> awaitable<void> {
    co_await n.notified();
    woke = true;
  };
  auto h = qa::spawn(loop.ex(), waiter(n, woke));
  loop.drain();
  EXPECT_FALSE(woke);
  n.notify_one();
  loop.drain();
  EXPECT_TRUE(woke);
}

TEST(Notify, AWakeReachingACancelledWaiterPassesToTheNext) {
  Loop loop;
  qa::Notify n;
  int woke = 0;
  auto waiter = [](qa::Notify n, int& woke) -> awaitable<void> {
    co_await n.notified();
    ++woke;
  };
  auto a = qa::spawn(loop.ex(), waiter(n, woke));
  loop.drain();
  auto b = qa::spawn(loop.ex(), waiter(n, woke));
  loop.drain();
  a.abort();       // a's stop request is queued first...
  n.notify_one();  // ...and the wake picks a, which is already going
  loop.drain();
  EXPECT_EQ(woke, 1);
  EXPECT_TRUE(b.is_finished());
  EXPECT_EQ(a.wait_blocking().error().code(), "cancelled");
}

TEST(Mpsc, BoundedQueueMakesSendersWaitAndDeliversInOrder) {
  Loop loop;
  auto [tx, rx] = qa::mpsc::channel<int>(2);
  int sent = 0;
  auto sender = [](qa::mpsc::Sender<int> tx, int& sent) -> awaitable<void> {
    for (int i = 0; i < 5; ++i) {
      EXPECT_TRUE((co_await tx.send(i)).has_value());
      ++sent;
    }
  };
  auto h = qa::spawn(loop.ex(), sender(tx, sent));
  loop.drain();
  EXPECT_EQ(sent, 2);  // full after two
  EXPECT_EQ(tx.try_send(99).error().code(), "full");
  std::vector<int> got;
  auto reader = [](qa::mpsc::Receiver<int>& rx, std::vector<int>& got) -> awaitable<void> {
    while (auto v = co_await rx.recv()) got.push_back(*v);
  };
  auto r = qa::spawn(loop.ex(), reader(rx, got));
  loop.drain();
  EXPECT_EQ(sent, 5);
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_FALSE(r.is_finished());  // one sender is still alive
  { auto gone = std::move(tx); }
  loop.drain();
  EXPECT_TRUE(r.is_finished());
}

TEST(Mpsc, DroppingTheReceiverFailsSendsAndWakesWaitingSenders) {
  Loop loop;
  auto [tx, rx] = qa::mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(1).has_value());
  std::optional<std::expected<void, qa::Error>> r;
  auto sender = [](qa::mpsc::Sender<int> tx,
                   std::optional<std::expected<void, qa::Error>>& r) -> awaitable<void> {
    r = co_await tx.send(2);
  };
  auto h = qa::spawn(loop.ex(), sender(tx, r));
  loop.drain();
  EXPECT_FALSE(r.has_value());
  { auto gone = std::move(rx); }
  loop.drain();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error().code(), "closed");
  EXPECT_TRUE(tx.is_closed());
}

TEST(Oneshot, ValueDroppedSenderAndDroppedReceiver) {
  Loop loop;
  {
    auto [tx, rx] = qa::oneshot::channel<std::string>();
    EXPECT_EQ(rx.try_recv().error().code(), "empty");
    ASSERT_TRUE(tx.send("x").has_value());
    EXPECT_EQ(rx.try_recv().value(), "x");
  }
  {
    auto [tx, rx] = qa::oneshot::channel<int>();
    std::optional<std::expected<int, qa::Error>> r;
    auto body = [](qa::oneshot::Receiver<int> rx,
                   std::optional<std::expected<int, qa::Error>>& r) -> awaitable<void> {
      r = co_await rx.recv();
    };
    auto h = qa::spawn(loop.ex(), body(std::move(rx), r));
    loop.drain();
    { auto gone = std::move(tx); }
    loop.drain();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->error().code(), "closed");
  }
  {
    auto [tx, rx] = qa::oneshot::channel<int>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.send(1).error().code(), "closed");
  }
}

TEST(Semaphore, PermitsAreReturnedWhenDropped) {
  Loop loop;
  qa::Semaphore sem(2);
  auto held = sem.try_acquire(2);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());
  int got = 0;
  auto taker = [](qa::Semaphore sem, int& got) -> awaitable<void> {
    auto p = co_await sem.acquire(1);
    ++got;
  };
  auto a = qa::spawn(loop.ex(), taker(sem, got));
  auto b = qa::spawn(loop.ex(), taker(sem, got));
  loop.drain();
  EXPECT_EQ(got, 0);
  held->release();
  loop.drain();
  EXPECT_EQ(got, 2);
  EXPECT_EQ(sem.available(), 2u);  // both takers dropped their permits
}

// Many threads, time-outs cancelling receives all the while: every item
// still arrives exactly once.
TEST(Mpsc, TimeOutsAroundReceivesLoseNothingAcrossThreads) {
  constexpr int kSenders = 4;
  constexpr int kEach = 256;
  qa::Runtime rt({.workers = 4});
  auto clock = qor_clock::ManualClock::shared();
  auto [tx, rx] = qa::mpsc::channel<int>(8);
  std::atomic<bool> done = false;

  // Sends in bursts; after each burst waits until the receiver has timed
  // out once, so time-outs happen both between bursts and amid them.
  auto sender = [](qa::mpsc::Sender<int> tx, qa::Notify resume, int base) -> awaitable<void> {
    for (int i = 0; i < kEach; ++i) {
      (void)co_await tx.send(base + i);
      if (i % 16 == 15) co_await resume.notified();
    }
  };
  // Moves the clock on and on, so the receiver's time-outs keep firing.
  auto ticker = [](std::shared_ptr<qor_clock::ManualClock> clock,
                   std::atomic<bool>& done) -> awaitable<void> {
    auto ex = co_await qa::asio::this_coro::executor;
    while (!done) {
      clock->advance(std::chrono::seconds(1));
      co_await qa::asio::post(ex, qa::asio::use_awaitable);
    }
  };
  auto receiver = [](qa::mpsc::Receiver<int> rx, qor_clock::SharedClock clock, qa::Notify resume,
                     int& timeouts) -> awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto r = co_await qa::timeout(clock, std::chrono::seconds(1), rx.recv());
      if (!r) {
        ++timeouts;
        resume.notify_waiters();
        continue;
      }
      if (!*r) co_return got;  // every sender is gone
      got.push_back(**r);
    }
  };

  int timeouts = 0;
  qa::Notify resume;
  auto tick = rt.spawn(ticker(clock, done));
  auto recv = rt.spawn(receiver(std::move(rx), clock, resume, timeouts));
  std::vector<qa::JoinHandle<void>> senders;
  for (int s = 0; s < kSenders; ++s) senders.push_back(rt.spawn(sender(tx, resume, s * kEach)));
  { auto gone = std::move(tx); }
  for (auto& s : senders) EXPECT_TRUE(s.wait_blocking().has_value());
  auto got = recv.wait_blocking();
  done = true;
  ASSERT_TRUE(got.has_value());
  std::sort(got->begin(), got->end());
  ASSERT_EQ(got->size(), static_cast<std::size_t>(kSenders * kEach));
  for (int i = 0; i < kSenders * kEach; ++i) ASSERT_EQ((*got)[static_cast<std::size_t>(i)], i);
  EXPECT_GE(timeouts, kEach / 16);
}

// The handle dropped last ends the shared state: it must let go of the
// state's lock before the state goes. (Unlocking a freed mutex happens inside
// the C library, where AddressSanitizer does not look; valgrind reports it.)
TEST(Channels, TheHandleDroppedLastEndsTheStateAfterItsLock) {
  for (int order = 0; order < 2; ++order) {
    {
      auto [tx, rx] = qa::oneshot::channel<std::string>();
      ASSERT_TRUE(tx.send("x").has_value());  // the sender lets go here
      EXPECT_EQ(rx.try_recv().value(), "x");
    }  // the receiver is the last holder
    {
      auto [tx, rx] = qa::oneshot::channel<std::string>();
      if (order == 0) {
        { auto r = std::move(rx); }
      } else {
        { auto t = std::move(tx); }
      }
    }
    {
      auto [tx, rx] = qa::watch::channel<std::string>("v");
      if (order == 0) {
        { auto r = std::move(rx); }
      } else {
        { auto t = std::move(tx); }
      }
    }
    {
      auto [tx, rx] = qa::mpsc::channel<std::string>(1);
      if (order == 0) {
        { auto r = std::move(rx); }
      } else {
        { auto t = std::move(tx); }
      }
    }
  }
}

// Parked senders leave the wait line in any order: one cancelled from the
// middle is skipped, the others are served first come first served.
TEST(Mpsc, ACancelledSenderLeavesTheWaitLineAndTheOthersKeepTheirOrder) {
  Loop loop;
  auto [tx, rx] = qa::mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).has_value());
  auto sender = [](qa::mpsc::Sender<int> tx, int v) -> awaitable<void> {
    EXPECT_TRUE((co_await tx.send(v)).has_value());
  };
  std::vector<qa::JoinHandle<void>> hs;
  for (int v = 1; v <= 4; ++v) {
    hs.push_back(qa::spawn(loop.ex(), sender(tx, v)));
    loop.drain();  // parked in this order
  }
  hs[1].abort();  // the second and the last in line
  hs[3].abort();
  loop.drain();
  EXPECT_EQ(hs[1].wait_blocking().error().code(), "cancelled");
  EXPECT_EQ(hs[3].wait_blocking().error().code(), "cancelled");
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    auto v = rx.try_recv();
    ASSERT_TRUE(v.has_value()) << i;
    got.push_back(*v);
    loop.drain();
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 3}));
  EXPECT_EQ(rx.try_recv().error().code(), "empty");
  EXPECT_TRUE(hs[0].is_finished());
  EXPECT_TRUE(hs[2].is_finished());
}

TEST(Mpsc, ClosingWakesEverySenderParkedOnAFullQueue) {
  Loop loop;
  auto [tx, rx] = qa::mpsc::channel<int>(1);
  ASSERT_TRUE(tx.try_send(0).has_value());
  std::vector<std::string> codes;
  auto sender = [](qa::mpsc::Sender<int> tx, std::vector<std::string>& codes) -> awaitable<void> {
    auto r = co_await tx.send(1);
    codes.push_back(r ? "sent" : std::string(r.error().code()));
  };
  std::vector<qa::JoinHandle<void>> hs;
  for (int i = 0; i < 3; ++i) hs.push_back(qa::spawn(loop.ex(), sender(tx, codes)));
  loop.drain();
  EXPECT_TRUE(codes.empty());
  rx.close();
  loop.drain();
  EXPECT_EQ(codes, (std::vector<std::string>{"closed", "closed", "closed"}));
  EXPECT_EQ(rx.try_recv().value(), 0);  // what was queued stays receivable
}

// A receiver woken while its context is torn down never runs again: the
// pending wake-up owns its coroutine, and the coroutine (its handle of the
// channel included) goes with the context instead of leaking.
TEST(Channels, AWokenReceiverWhoseContextGoesIsDestroyedNotLeaked) {
  auto [tx, rx] = qa::mpsc::channel<std::string>(4);
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    qa::asio::io_context ctx;
    auto body = [](qa::mpsc::Receiver<std::string> rx, std::shared_ptr<int>) -> awaitable<void> {
      (void)co_await rx.recv();
      ADD_FAILURE() << "resumed after its context was gone";
    };
    qa::asio::co_spawn(ctx, body(std::move(rx), std::move(alive)), qa::asio::detached);
    ctx.poll();
    EXPECT_FALSE(watch.expired());  // parked
    ASSERT_TRUE(tx.try_send("x").has_value());
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(tx.is_closed());  // the receiver was dropped with the coroutine
}

// Shutting the runtime down stops tasks parked on every kind of channel
// wait, from its worker threads, and unwinds them.
TEST(Channels, RuntimeShutdownStopsTasksParkedOnChannels) {
  std::atomic<int> started = 0;
  std::atomic<int> dropped = 0;
  struct Guard {
    std::atomic<int>* dropped;
    ~Guard() { ++*dropped; }
  };
  auto [qtx, qrx] = qa::mpsc::channel<int>(1);
  ASSERT_TRUE(qtx.try_send(0).has_value());
  auto [btx, brx] = qa::broadcast::channel<int>(4);
  auto [otx, orx] = qa::oneshot::channel<int>();
  qa::Runtime rt({.workers = 4});
  auto full_send = [](qa::mpsc::Sender<int> tx, std::atomic<int>& started,
                      std::atomic<int>& dropped) -> awaitable<void> {
    Guard g{&dropped};
    ++started;
    (void)co_await tx.send(1);
  };
  auto bcast_recv = [](qa::broadcast::Receiver<int> rx, std::atomic<int>& started,
                       std::atomic<int>& dropped) -> awaitable<void> {
    Guard g{&dropped};
    ++started;
    (void)co_await rx.recv();
  };
  auto once_recv = [](qa::oneshot::Receiver<int> rx, std::atomic<int>& started,
                      std::atomic<int>& dropped) -> awaitable<void> {
    Guard g{&dropped};
    ++started;
    (void)co_await rx.recv();
  };
  for (int i = 0; i < 4; ++i) {
    rt.spawn(full_send(qtx, started, dropped)).detach();
    rt.spawn(bcast_recv(btx.subscribe(), started, dropped)).detach();
  }
  rt.spawn(once_recv(std::move(orx), started, dropped)).detach();
  while (started < 9) std::this_thread::yield();
  EXPECT_TRUE(rt.shutdown(std::chrono::seconds(5)));
  EXPECT_EQ(dropped, 9);
}

// Coroutines spawned straight on the runtime's executor (no strand) hand
// items back and forth, each wake landing on whichever worker is free.
TEST(Channels, PingPongAcrossWorkersWithoutStrands) {
  constexpr int kRounds = 2000;
  qa::Runtime rt({.workers = 4});
  auto [atx, arx] = qa::mpsc::channel<int>(1);
  auto [btx, brx] = qa::mpsc::channel<int>(1);
  auto pong = [](qa::mpsc::Receiver<int> rx, qa::mpsc::Sender<int> tx) -> awaitable<void> {
    while (auto v = co_await rx.recv()) (void)co_await tx.send(*v + 1);
  };
  auto ping = [](qa::mpsc::Sender<int> tx, qa::mpsc::Receiver<int> rx) -> awaitable<int> {
    int answered = 0;
    for (int i = 0; i < kRounds; ++i) {
      (void)co_await tx.send(i);
      auto v = co_await rx.recv();
      if (v && *v == i + 1) ++answered;
    }
    co_return answered;
  };
  std::promise<int> answered;
  std::promise<void> pong_ended;
  qa::asio::co_spawn(rt.executor(), pong(std::move(arx), std::move(btx)),
                     [&](std::exception_ptr) { pong_ended.set_value(); });
  qa::asio::co_spawn(rt.executor(), ping(std::move(atx), std::move(brx)),
                     [&](std::exception_ptr, int n) { answered.set_value(n); });
  EXPECT_EQ(answered.get_future().get(), kRounds);
  pong_ended.get_future().get();  // ping's sender went with it: pong saw the end
  EXPECT_TRUE(rt.shutdown(std::chrono::seconds(5)));
}
