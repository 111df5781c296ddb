/*
 * Turns millisecond timestamps into local calendar days, using an offset in minutes that a
 * passed-in function supplies and that can be read from the system.
 */
#include "qor/roles/usb/env.hpp"

#include <time.h>

#include <limits>

namespace qor_roles::usb::env {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;

// Rounds toward minus infinity, where C++ division truncates toward zero: -1 ms divided by a day
// gives 0 but belongs to day -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::int32_t system_offset_min(std::int64_t ms) {
  const auto t = static_cast<time_t>(floor_div(ms, 1000));
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff / 60);
}

std::int64_t local_day(std::uint64_t ms, const OffsetFn& offset) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t t =
      ms > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(ms);
  std::int64_t local = 0;
  // t is never negative here, so only the upper end can overflow.
  if (__builtin_add_overflow(t, std::int64_t{offset(t)} * 60'000, &local)) local = kMax;
  return floor_div(local, kDayMs);
}

}  // namespace qor_roles::usb::env
