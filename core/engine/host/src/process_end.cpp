/*
 * Keeps the quit instant and runs the watchdog threads that end the process. Each thread sleeps on
 * the shared clock wait until its deadline or until the destructor sets the closing flag; the
 * wait's mutex guards that flag, the quit instant and the thread list.
 */
#include "qor/engine/host/process_end.hpp"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "qor/async/thread.hpp"

namespace qor_engine::host {

void end_now(int code) {
  // _exit does not write out stdio buffers, so unflushed text would be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

ProcessEnd::ProcessEnd(qor_clock::SharedClock clock, Ender end)
    : clock_(std::move(clock)), end_(std::move(end)), wait_(clock_) {}

ProcessEnd::~ProcessEnd() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(wait_.mutex());
    closing_ = true;
    // Taken out under the lock but joined outside it, since a waking thread needs the same mutex
    // to see the flag.
    threads.swap(threads_);
  }
  wait_.notify_all();
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

std::optional<qor_clock::MonoTime> ProcessEnd::quit_at() const {
  std::lock_guard lock(wait_.mutex());
  return quit_at_;
}

std::chrono::nanoseconds ProcessEnd::quit_stop_limit() const {
  const auto at = quit_at();
  if (!at) return kQuitLimitNoDeadline;
  const auto since = clock_->monotonic().saturating_since(*at);
  // A quit begun 500 ms ago leaves 1600 - 500 - 300 = 800 ms; one begun 1400 ms ago would give
  // -100 ms and is raised to zero.
  const auto left =
      std::chrono::nanoseconds(kQuitDeadline) - since - std::chrono::nanoseconds(kQuitReserve);
  return left > std::chrono::nanoseconds::zero() ? left : std::chrono::nanoseconds::zero();
}

bool ProcessEnd::start_quit_deadline() {
  const auto now = clock_->monotonic();
  {
    // Released before the watchdog starts, because start_watchdog takes the same mutex.
    std::lock_guard lock(wait_.mutex());
    if (quit_at_) return false;
    quit_at_ = now;
  }
  // A thread that cannot be started leaves the end to the event loop.
  return start_watchdog("qor-quit-deadline", now.saturating_add(kQuitDeadline));
}

bool ProcessEnd::end_after_grace(std::chrono::nanoseconds grace) {
  return start_watchdog("qor-end-watchdog", clock_->monotonic().saturating_add(grace));
}

bool ProcessEnd::start_watchdog(const char* name, qor_clock::MonoTime deadline) {
  std::lock_guard lock(wait_.mutex());
  // Once closing, the destructor has taken the list, and a thread added now would never be joined.
  if (closing_) return false;
  try {
    threads_.push_back(qor_async::start_thread(name, [this, deadline] { fire_at(deadline); }));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void ProcessEnd::fire_at(qor_clock::MonoTime deadline) {
  {
    std::unique_lock lock(wait_.mutex());
    wait_.wait_until(lock, deadline, [this] { return closing_; });
    // Closing wins even if the deadline has passed as well.
    if (closing_) return;
  }
  // The code is read at firing, so one set after the watchdog started still counts.
  end_(asked_.load());
}

}  // namespace qor_engine::host
