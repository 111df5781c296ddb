/*
 * Tells when a whole rescan is due: at first, after a sleep, or once the interval has passed since
 * the last one, whose time the caller sets. Each poll stores the monotonic and the wall time for
 * the next to compare with.
 */
#include "qor/library/watch/schedule.hpp"

namespace qor_library::watch {

std::optional<RescanReason> RescanSchedule::poll(qor_clock::MonoTime now, std::uint64_t wall_ms) {
  if (last_poll) {
    const auto elapsed = now.saturating_since(*last_poll);
    bool woke = elapsed > kWakeGap;
    if (!woke) {
      // Here elapsed is at most two minutes, and wall times are far below
      // 2^62 ms: the difference cannot overflow.
      const auto elapsed_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      // Catches a sleep during which the monotonic clock stood still: 500 ms elapsed with the wall
      // clock 600,500 ms on gives 600,000 ms.
      const std::int64_t ahead = static_cast<std::int64_t>(wall_ms) -
                                 (static_cast<std::int64_t>(last_poll_wall_ms) + elapsed_ms);
      woke = ahead > std::chrono::duration_cast<std::chrono::milliseconds>(kWakeGap).count();
    }
    if (woke) {
      last_poll = now;
      last_poll_wall_ms = wall_ms;
      return RescanReason::Wake;
    }
  }
  last_poll = now;
  last_poll_wall_ms = wall_ms;
  if (!last_rescan) return RescanReason::First;
  if (now.saturating_since(*last_rescan) >= interval) return RescanReason::Periodic;
  return std::nullopt;
}

void RescanSchedule::busy_until(qor_clock::MonoTime end) {
  if (!last_poll || end <= *last_poll) return;
  // Moved by monotonic time only, so a sleep during the work still shows at the next poll.
  last_poll_wall_ms += end.millis_since(*last_poll);
  last_poll = end;
}

}  // namespace qor_library::watch
