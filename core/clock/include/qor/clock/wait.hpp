#pragma once
// A blocking wait with a deadline measured on a `Clock`, for threads that
// wait for other threads (a grab with a time limit, a worker's end at
// shutdown). On the real clock it sleeps on the condition variable; on a
// `ManualClock` it wakes whenever the test moves the clock, so time-outs
// are driven without real waiting.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "qor/clock/clock.hpp"
#include "qor/clock/mono_time.hpp"

namespace qor_clock {

// A mutex and a condition variable whose timed waits run on a clock. Copies
// share one state, which stays alive while any copy or a clock listener
// still holds it, so a thread that outlives its waiter may signal safely.
class ClockWait {
 public:
  explicit ClockWait(SharedClock clock);

  const SharedClock& clock() const { return clock_; }
  std::mutex& mutex() const { return state_->mu; }
  // Call after changing what waiters look at, with or without the mutex.
  void notify_all() const { state_->cv.notify_all(); }

  // With `lock` holding `mutex()`: waits until `done()` is true or the
  // clock reaches `deadline`; gives `done()`.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, MonoTime deadline, Pred done) const {
    if (done()) return true;
    const std::uint64_t listener = listen();
    while (!done()) {
      const MonoTime now = clock_->monotonic();
      if (now >= deadline) break;
      sleep(lock, deadline.saturating_since(now));
    }
    unlisten(listener);
    return done();
  }

  template <class Pred>
  bool wait_for(std::unique_lock<std::mutex>& lock, MonoTime::Duration limit, Pred done) const {
    return wait_until(lock, clock_->monotonic().saturating_add(limit), std::move(done));
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
  };
  // On a manual clock: a listener that wakes the waiters at every move. It
  // is in place before the deadline is first compared, so no move is lost.
  std::uint64_t listen() const;
  void unlisten(std::uint64_t id) const;
  // One sleep of at most `remaining` (until the next move on a manual clock).
  void sleep(std::unique_lock<std::mutex>& lock, MonoTime::Duration remaining) const;

  SharedClock clock_;
  std::shared_ptr<State> state_;
};

}  // namespace qor_clock
