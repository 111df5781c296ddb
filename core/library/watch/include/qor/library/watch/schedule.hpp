#pragma once
// When the whole library is scanned: once at start, after the computer
// wakes (or the watcher stalled), and every few hours.

#include <chrono>
#include <cstdint>
#include <optional>

#include "qor/clock/mono_time.hpp"
#include "qor/library/watch/action.hpp"

namespace qor_library::watch {

struct RescanSchedule {
  static constexpr std::chrono::seconds kInterval{6 * 3600};
  // Without events, rescans are the only way changes are found.
  static constexpr std::chrono::seconds kUnwatchedInterval{3600};
  // A larger gap between two polls means the computer slept or the thread
  // stalled, and changes may have been missed.
  static constexpr std::chrono::seconds kWakeGap{120};

  std::optional<qor_clock::MonoTime> last_rescan;
  std::optional<qor_clock::MonoTime> last_poll;
  std::uint64_t last_poll_wall_ms = 0;
  std::chrono::nanoseconds interval = kInterval;

  // Records this poll and says whether a rescan is due, and why. The wall
  // clock is compared with the monotonic one because the monotonic clock
  // may stand still while the computer sleeps.
  std::optional<RescanReason> poll(qor_clock::MonoTime now, std::uint64_t wall_ms);

  // The watcher's own work since the last poll ran until `end`: that time
  // is no gap. Both clocks' marks move on by it, so a sleep during the
  // work still shows on the wall clock.
  void busy_until(qor_clock::MonoTime end);
};

}  // namespace qor_library::watch
