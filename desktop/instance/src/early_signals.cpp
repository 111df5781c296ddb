#include "qor/desktop/instance/early_signals.hpp"

namespace qor_desktop::shell {

void EarlySignals::on_signal(Signal s) {
  std::unique_lock lock(mu_);
  if (!closed_) {
    queue_.push_back(s);
    lock.unlock();
    // The deadline runs from the moment the quit was asked for, not from
    // the end of the set-up that will replay it.
    if (s == Signal::quit && actions_.start_quit_deadline) actions_.start_quit_deadline();
    return;
  }
  lock.unlock();
  if (s == Signal::quit && actions_.start_quit_deadline) actions_.start_quit_deadline();
  if (actions_.app_set && actions_.app_set()) act(s);
}

void EarlySignals::replay() {
  std::unique_lock lock(mu_);
  while (!queue_.empty()) {
    const Signal s = queue_.front();
    queue_.pop_front();
    lock.unlock();
    act(s);
    lock.lock();
  }
  closed_ = true;
}

bool EarlySignals::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void EarlySignals::act(Signal s) {
  const auto& f = s == Signal::quit ? actions_.quit : actions_.show;
  if (f) f();
}

}  // namespace qor_desktop::shell
