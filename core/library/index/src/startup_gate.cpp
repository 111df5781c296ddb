#include "qor/library/index/startup_gate.hpp"

#include "qor/clock/manual_clock.hpp"

namespace qor_library::index {

StartupGate::StartupGate(qor_clock::SharedClock clock)
    : clock_(std::move(clock)), state_(std::make_shared<State>()) {}

void StartupGate::open() {
  {
    std::lock_guard lock(state_->mu);
    state_->open = true;
  }
  state_->cv.notify_all();
}

bool StartupGate::is_open() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

void StartupGate::wait() const {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  if (st.open) return;
  // A test clock moves only when told; wake on each of its moves to look at
  // the deadline again. The listener is in place before the deadline is
  // read, so no move is missed.
  const auto* manual = dynamic_cast<const qor_clock::ManualClock*>(clock_.get());
  std::uint64_t listener = 0;
  if (manual != nullptr) {
    listener = manual->on_change([state = state_] {
      // Taking the mutex orders this wake after the waiter's last look.
      { std::lock_guard relock(state->mu); }
      state->cv.notify_all();
    });
  }
  const auto deadline = clock_->monotonic().saturating_add(kMaxWait);
  while (!st.open) {
    const auto now = clock_->monotonic();
    if (now >= deadline) break;
    if (manual != nullptr) {
      st.cv.wait(lock);
    } else {
      st.cv.wait_for(lock, deadline.saturating_since(now));
    }
  }
  lock.unlock();
  if (manual != nullptr) manual->remove_listener(listener);
}

}  // namespace qor_library::index
