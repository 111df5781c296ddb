#include "qor/clock/wait.hpp"

#include "qor/clock/manual_clock.hpp"

namespace qor_clock {

ClockWait::ClockWait(SharedClock clock)
    : clock_(std::move(clock)), state_(std::make_shared<State>()) {}

std::uint64_t ClockWait::listen() const {
  const auto* manual = dynamic_cast<const ManualClock*>(clock_.get());
  if (manual == nullptr) return 0;
  return manual->on_change([state = state_] {
    // Taking the mutex orders this wake after the waiter's last look at
    // the clock, so the waiter is either asleep or about to look again.
    { std::lock_guard relock(state->mu); }
    state->cv.notify_all();
  });
}

void ClockWait::unlisten(std::uint64_t id) const {
  if (id == 0) return;
  // A call already under way on the thread that moved the clock holds its
  // own reference to the state, so removing it here is enough.
  static_cast<const ManualClock*>(clock_.get())->remove_listener(id);
}

void ClockWait::sleep(std::unique_lock<std::mutex>& lock, MonoTime::Duration remaining) const {
  if (const auto* manual = dynamic_cast<const ManualClock*>(clock_.get())) {
    // Counted while `lock` is held: a move's wake takes the mutex first, so
    // it finds this thread asleep.
    manual->add_sleepers(1);
    state_->cv.wait(lock);
    manual->add_sleepers(-1);
  } else {
    state_->cv.wait_for(lock, remaining);
  }
}

}  // namespace qor_clock
