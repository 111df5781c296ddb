#pragma once
// A wake-up call between tasks, with one stored permit.
//
//   qor_async::Notify stop;                 // copies share the same state
//   co_await stop.notified();               // in the waiting task
//   stop.notify_one();                      // from anywhere
//
// `notify_one` wakes one waiting task or, when none waits, stores a permit
// (at most one) that the next `notified()` takes at once: a notify given
// before the wait is kept. `notify_waiters` wakes every task waiting now and
// stores nothing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "qor/async/asio.hpp"
#include "qor/async/wait.hpp"

namespace qor_async {

class Notify {
 public:
  Notify() : st_(std::make_shared<State>()) {}

  void notify_one() {
    std::lock_guard lock(st_->mu);
    st_->permit = true;
    st_->q.notify_one();
  }
  void notify_waiters() {
    std::lock_guard lock(st_->mu);
    ++st_->generation;
    st_->q.notify_all();
  }

  // Takes a stored permit without waiting; whether one was stored.
  bool try_take() {
    std::lock_guard lock(st_->mu);
    return std::exchange(st_->permit, false);
  }

  // Defined in src/notify.cpp: g++ compiles a coroutine, and every
  // coroutine it instantiates, into each file that includes it, used or not.
  asio::awaitable<void> notified();

 private:
  struct State {
    std::mutex mu;
    bool permit = false;
    std::uint64_t generation = 0;
    detail::WaitQueue q;
  };
  std::shared_ptr<State> st_;
};

}  // namespace qor_async
