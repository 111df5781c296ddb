#pragma once
// The one suspension point that every waiting operation of the kit is built
// on: a coroutine parks on a `WaitQueue` of some shared state and is woken
// from any thread, or cancelled through its task's cancellation slot.
// Internal to the kit; users see channels, timers and tasks instead.

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "qor/async/asio.hpp"

namespace qor_async::detail {

class Waiter;

// Coroutines parked on one condition of a shared state. Every member is
// called with that state's mutex held. Each notify bumps the epoch, so a
// coroutine that checked the state before the notify does not park on a
// stale view.
class WaitQueue {
 public:
  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  std::uint64_t epoch() const { return epoch_; }
  void notify_one();
  void notify_all();
  bool empty() const { return waiters_.empty(); }

 private:
  friend class Waiter;
  std::uint64_t epoch_ = 0;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

// Suspends until `q` is notified after `seen_epoch`; returns at once when
// that has already happened. `keep` holds the state that owns `mu` and `q`
// alive while parked. Throws system_error(operation_aborted) when the task
// is cancelled; a wake that reached a waiter being cancelled is passed on to
// the next one, so no notify is lost.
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
// it yields a value, parking on `q` in between.
template <class Take>
auto take_when_ready(std::shared_ptr<void> keep, std::mutex& mu, WaitQueue& q, Take take)
    -> asio::awaitable<typename std::invoke_result_t<Take&>::value_type> {
  for (;;) {
    std::uint64_t seen;
    {
      std::lock_guard lock(mu);
      auto v = take();
      if (v) co_return std::move(*v);
      seen = q.epoch();
    }
    co_await park(keep, mu, q, seen);
  }
}

}  // namespace qor_async::detail
