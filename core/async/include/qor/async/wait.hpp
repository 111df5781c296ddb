#pragma once
// The one suspension point that every waiting operation of the kit is built
// on: a coroutine parks on a `WaitQueue` of some shared state and is woken
// from any thread, or cancelled through its task's cancellation slot.
// Internal to the kit; users see channels, timers and tasks instead.
//
// Waiting allocates nothing of its own: the `Waiter` lives in the frame of
// the coroutine that waits, and the queue links waiters through pointers
// they carry. While a waiter is linked, the completion handler it holds is
// the only owner of the parked coroutine's frames, so the frame (and the
// waiter in it) cannot go away before the waiter is woken or cancelled; and
// the frame holds a share of the state that owns the queue, so the queue
// cannot go away either.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "qor/async/asio.hpp"

namespace qor_async::detail {

class WaitQueue;

// One parked coroutine. Completed exactly once: by a wake from any thread
// or by cancellation, whichever unlinks it from its queue first.
class Waiter {
 public:
  using Handler =
      asio::async_result<asio::use_awaitable_t<>, void(boost::system::error_code)>::handler_type;

  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;
  ~Waiter();

 private:
  friend class WaitQueue;
  friend struct WaiterAccess;

  // With the owner's mutex held, unlinked: schedules the completion.
  void complete(boost::system::error_code ec);
  void on_cancel();

  std::optional<Handler> handler_;
  asio::cancellation_slot slot_;
  bool armed_ = false;  // our cancellation handler is installed in `slot_`
  std::mutex* mu_ = nullptr;
  WaitQueue* q_ = nullptr;
  // Guarded by *mu_.
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  bool linked_ = false;
  // A cancellation that came after the wake: set on the coroutine's
  // executor; atomic for bare multi-threaded executors.
  std::atomic<bool> cancel_seen_{false};
};

// Coroutines parked on one condition of a shared state, first come first
// woken. Every member is called with that state's mutex held. Each notify
// bumps the epoch, so a coroutine that checked the state before the notify
// does not park on a stale view. A notify with nobody parked costs only the
// bump: no completion is scheduled.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  std::uint64_t epoch() const { return epoch_; }
  void notify_one();
  void notify_all();
  bool empty() const { return head_ == nullptr; }

 private:
  friend class Waiter;
  friend struct WaiterAccess;
  void push_back(Waiter* w);
  Waiter* pop_front();
  void unlink(Waiter* w);

  std::uint64_t epoch_ = 0;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

// Suspends on `q` (using `w`, which must outlive the wait) until `q` is
// notified after `seen_epoch`; returns at once when that has already
// happened. The caller keeps the state that owns `mu` and `q` alive while
// parked. Throws system_error(operation_aborted) when the task is
// cancelled; a wake that reached a waiter being cancelled is passed on to
// the next one, so no notify is lost.
asio::awaitable<void> wait_on(Waiter& w, std::mutex& mu, WaitQueue& q, std::uint64_t seen_epoch);

// As `wait_on`, with the waiter in a frame of its own; `keep` holds the
// state that owns `mu` and `q` alive while parked.
asio::awaitable<void> park(std::shared_ptr<void> keep, std::mutex& mu, WaitQueue& q,
                           std::uint64_t seen_epoch);

// Lets go of a handle's share of a channel state after running `last` on
// the state with its mutex held. The share is moved out first: it may be the
// last one, and the state (its mutex included) must outlive the lock.
template <class State, class Last>
void release(std::shared_ptr<State>& held, Last last) {
  if (!held) return;
  const auto st = std::move(held);
  std::lock_guard lock(st->mu);
  last(*st);
}

// Repeats `take` (called with `mu` held, returning std::optional<R>) until
// it yields a value, parking on `q` in between. `take` is kept in this
// coroutine's frame, so it may own what it needs (the value to send, a
// share of the state); `keep` holds the state that owns `mu` and `q`.
template <class Take>
auto take_when_ready([[maybe_unused]] std::shared_ptr<void> keep, std::mutex& mu, WaitQueue& q,
                     Take take)
    -> asio::awaitable<typename std::invoke_result_t<Take&>::value_type> {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu);
      auto v = take();
      if (v) co_return std::move(*v);
      seen = q.epoch();
    }
    Waiter w;
    co_await wait_on(w, mu, q, seen);
  }
}

}  // namespace qor_async::detail
