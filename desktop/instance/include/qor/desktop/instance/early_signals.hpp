#pragma once
// Signals that reach the running copy before its shell is set up wait in
// this queue; the set-up replays them and closes it, and later signals act
// at once. A quit starts the quit deadline the moment it arrives, even while
// it waits here.

#include <deque>
#include <functional>
#include <mutex>

#include "qor/desktop/instance/instance.hpp"

namespace qor_desktop::shell {

using qor_desktop::instance::Signal;

struct SignalActions {
  std::function<void()> start_quit_deadline;
  // Each is called only once the application handle is set.
  std::function<void()> quit;
  std::function<void()> show;
  std::function<bool()> app_set;
};

class EarlySignals {
 public:
  explicit EarlySignals(SignalActions actions) : actions_(std::move(actions)) {}

  // The listener's handler.
  void on_signal(Signal s);
  // Runs the queued signals in arrival order (without holding the lock
  // while each runs), then closes the queue.
  void replay();
  bool closed() const;

 private:
  void act(Signal s);

  SignalActions actions_;
  mutable std::mutex mu_;
  std::deque<Signal> queue_;
  bool closed_ = false;
};

}  // namespace qor_desktop::shell
