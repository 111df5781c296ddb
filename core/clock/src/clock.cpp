/*
 * Turns the system's real-time and monotonic clocks into wall milliseconds and `MonoTime` values.
 * Monotonic readings are given relative to a zero shared by the whole process, and results that
 * would pass the end of their range are clamped.
 */
#include <time.h>

#include <limits>
#include <mutex>

#include "qor/clock/clock.hpp"

namespace qor_clock {
namespace {

MonoTime raw_monotonic() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return MonoTime::from_parts(static_cast<std::uint64_t>(ts.tv_sec),
                              static_cast<std::uint64_t>(ts.tv_nsec));
}

// The process's monotonic zero: the first reading, taken once.
MonoTime process_zero() {
  // A local static is initialised once even when several threads arrive together, so they agree on
  // one zero.
  static const MonoTime zero = raw_monotonic();
  return zero;
}

}  // namespace

SharedClock SystemClock::shared() { return std::make_shared<SystemClock>(); }

std::uint64_t SystemClock::wall_ms() const {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  auto secs = static_cast<std::uint64_t>(ts.tv_sec);
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (secs > kMax / 1000) return kMax;
  std::uint64_t ms = secs * 1000;
  std::uint64_t frac = static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
  if (ms > kMax - frac) return kMax;
  return ms + frac;
}

MonoTime SystemClock::monotonic() const {
  // Read before `now`, so the call that fixes the zero does not measure from a later instant.
  MonoTime zero = process_zero();
  MonoTime now = raw_monotonic();
  auto since = now.saturating_since(zero);
  return MonoTime::zero().saturating_add(since);
}

}  // namespace qor_clock
