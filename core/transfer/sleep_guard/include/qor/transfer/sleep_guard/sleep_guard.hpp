#pragma once
// Keeps the computer from idle sleep while photo data moves: from the first
// sign of data to 2 minutes after the last, never on battery or when the
// power source cannot be told, and nothing held while nothing moves.
//
// Callers (the serving sessions' observers, the pull passes' progress) only
// record what they saw under one mutex and, where needed, wake the guard's
// own thread "sleep-guard"; that thread alone decides and calls the power
// facility. All timing is on the injected clock's monotonic time.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "qor/clock/clock.hpp"
#include "qor/sleep_inhibit/power.hpp"
#include "qor/transfer/backup/backup_event.hpp"

namespace qor_transfer::sleep_guard {

using qor_sleep_inhibit::PowerSource;
using qor_sleep_inhibit::PowerSystem;

inline constexpr std::uint64_t kLingerSecs = 120;
inline constexpr std::uint64_t kStaleSecs = 3600;

// What a replica serving session's event means to the guard. The replica
// events give it through an overload of `sleep_sign` found by lookup.
enum class ReplicaSign { opened, closed, flags_only, transfer };

template <class E>
concept ReplicaEventLike = requires(const E& e) {
  { sleep_sign(e) } -> std::same_as<ReplicaSign>;
};
// A pull pass's progress report tells through `moved_data` whether any of
// its counters of moved items or bytes is above zero.
template <class R>
concept PullReportLike = requires(const R& r) {
  { moved_data(r) } -> std::same_as<bool>;
};

class SleepGuard;
using SharedGuard = std::shared_ptr<SleepGuard>;

// One per pull pass; the role loop owns it for the pass.
class PullHold {
 public:
  PullHold(PullHold&&) noexcept = default;
  PullHold& operator=(PullHold&&) = delete;
  PullHold(const PullHold&) = delete;
  ~PullHold();

  // Wraps the pass's own progress callback (next may be empty).
  template <PullReportLike R>
  std::function<void(const R&)> progress(std::function<void(const R&)> next) const {
    return [guard = guard_, opened = opened_, next = std::move(next)](const R& report) {
      if (moved_data(report)) report_data(*guard, *opened);
      if (next) next(report);
    };
  }

 private:
  friend class SleepGuard;
  explicit PullHold(SharedGuard guard);
  static void report_data(SleepGuard& guard, std::atomic<bool>& opened);
  SharedGuard guard_;
  std::shared_ptr<std::atomic<bool>> opened_;
};

class SleepGuard {
 public:
  using BackupEvent = qor_transfer::backup::BackupEvent;
  using BackupObserver = qor_transfer::backup::BackupObserver;

  // The guard over this computer's own power facility.
  static SharedGuard start(qor_clock::SharedClock clock);
  // Starts the thread only when `power` is available at all; without it
  // sessions are still recorded and nothing is ever held.
  static SharedGuard start_with(qor_clock::SharedClock clock, std::unique_ptr<PowerSystem> power);

  SleepGuard(const SleepGuard&) = delete;
  SleepGuard& operator=(const SleepGuard&) = delete;
  // Stops the thread; a request still held is let go.
  ~SleepGuard();

  void session_opened();
  void session_closed();
  void work();

  static PullHold pull_hold(SharedGuard guard);

  // The guard first, then `next` (which may be empty).
  static BackupObserver backup_observer(SharedGuard guard, BackupObserver next);
  template <ReplicaEventLike E>
  static std::shared_ptr<const std::function<void(const E&)>> replica_observer(
      SharedGuard guard, std::shared_ptr<const std::function<void(const E&)>> next) {
    return std::make_shared<const std::function<void(const E&)>>(
        [guard = std::move(guard), next = std::move(next)](const E& event) {
          guard->on_replica(sleep_sign(event));
          if (next && *next) (*next)(event);
        });
  }

  // For tests: the open count, whether a request is held, and how many
  // passes the thread made.
  std::uint64_t open_sessions() const;
  bool held() const;
  std::uint64_t passes() const;
  bool has_thread() const;
  // For tests: waits (at most `cap` of real time, a safeguard) until the
  // thread has taken in every change and the clock's present, and waits
  // itself; false when it did not get there.
  bool settled(std::chrono::milliseconds cap) const;

 private:
  struct Inner;
  explicit SleepGuard(std::shared_ptr<Inner> inner);
  void on_replica(ReplicaSign sign);

  std::shared_ptr<Inner> inner_;
};

}  // namespace qor_transfer::sleep_guard
