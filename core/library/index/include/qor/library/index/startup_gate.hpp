#pragma once
// A one-way gate that the library opens once it has served its first photo
// list. Background work that would compete with the first screens for the
// disk (the index check, clean-ups) waits at it, but never for long.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "qor/clock/clock.hpp"

namespace qor_library::index {

class StartupGate {
 public:
  static constexpr std::chrono::milliseconds kMaxWait{1500};

  // Waits are measured on `clock`; a test clock drives them without delay.
  explicit StartupGate(qor_clock::SharedClock clock = qor_clock::SystemClock::shared());
  StartupGate(const StartupGate&) = delete;
  StartupGate& operator=(const StartupGate&) = delete;

  // Opens the gate for good and wakes every waiter; later calls do nothing.
  void open();
  bool is_open() const;
  // Returns once the gate is open or `kMaxWait` after the call, whichever
  // comes first, without telling which.
  void wait() const;

 private:
  // Shared with the test clock's wake-up listener, which may still run
  // for a moment after a wait has ended.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  };
  qor_clock::SharedClock clock_;
  std::shared_ptr<State> state_;
};

}  // namespace qor_library::index
