#pragma once
// How the process ends when something hangs: the quit deadline (1.6 s
// after a quit began, thread "qor-quit-deadline") and the end watchdog
// (after the event loop ended without a quit, thread "qor-end-watchdog").
// Both wait on the shared clock and then end the process with the exit
// code the application was last asked to exit with.
//
// One per process, made by the process entry and kept to its end: it holds
// the process's quit instant (set at most once) and the asked exit code.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/clock/wait.hpp"

namespace qor_engine::host {

inline constexpr std::chrono::milliseconds kQuitDeadline{1'600};
inline constexpr std::chrono::milliseconds kQuitReserve{300};
inline constexpr std::chrono::milliseconds kQuitLimitNoDeadline{5'000};
inline constexpr std::chrono::milliseconds kEndStopLimit{4'000};
inline constexpr std::chrono::milliseconds kEndGrace{2'000};

// Flushes standard output and error and ends the process at once with
// `code`, running no further clean-up.
[[noreturn]] void end_now(int code);

class ProcessEnd {
 public:
  using Ender = std::function<void(int)>;

  // `end` ends the process; tests give one that only records the code.
  explicit ProcessEnd(qor_clock::SharedClock clock, Ender end = end_now);
  // Stops the watchdogs that have not fired and waits for their threads.
  ~ProcessEnd();
  ProcessEnd(const ProcessEnd&) = delete;
  ProcessEnd& operator=(const ProcessEnd&) = delete;

  const qor_clock::SharedClock& clock() const { return clock_; }

  std::optional<qor_clock::MonoTime> quit_at() const;
  int asked_exit_code() const { return asked_.load(); }
  // Called by the exit request of the application.
  void set_asked_exit_code(int code) { asked_.store(code); }

  // The engine's share of a quit: 5 s without a quit instant, else what is
  // left of 1.6 s after it, less 0.3 s, never below zero.
  std::chrono::nanoseconds quit_stop_limit() const;

  // Notes the quit instant unless one is noted; the call that noted it
  // starts the deadline thread and gives true.
  bool start_quit_deadline();
  // Starts the end watchdog, which ends the process after `grace`; false
  // when its thread could not be started.
  bool end_after_grace(std::chrono::nanoseconds grace);

  // Ends the process the way the watchdogs do.
  void end(int code) const { end_(code); }

 private:
  // Waits on the clock until `deadline`, then ends unless this object is
  // going away.
  void fire_at(qor_clock::MonoTime deadline);
  bool start_watchdog(const char* name, qor_clock::MonoTime deadline);

  qor_clock::SharedClock clock_;
  Ender end_;
  std::atomic<int> asked_{0};
  qor_clock::ClockWait wait_;
  // Guarded by `wait_.mutex()`.
  std::optional<qor_clock::MonoTime> quit_at_;
  bool closing_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace qor_engine::host
