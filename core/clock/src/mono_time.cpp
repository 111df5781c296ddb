/*
 * Does the arithmetic on instants held as seconds plus a nanosecond part below one second. Each
 * sum carries into the seconds and each difference borrows from them, which keeps that part in
 * range and lets the default comparison order instants correctly. Results too large to hold become
 * the largest value.
 */
#include "qor/clock/mono_time.hpp"

#include <limits>

namespace qor_clock {
namespace {
constexpr std::uint64_t kNanosPerSec = 1'000'000'000;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
}  // namespace

MonoTime MonoTime::from_parts(std::uint64_t secs, std::uint64_t nanos) {
  std::uint64_t carry = nanos / kNanosPerSec;
  if (secs > kMaxU64 - carry) return max();
  return MonoTime{secs + carry, static_cast<std::uint32_t>(nanos % kNanosPerSec)};
}

MonoTime MonoTime::from_nanos(std::uint64_t nanos) { return from_parts(0, nanos); }

MonoTime MonoTime::saturating_add_parts(std::uint64_t secs, std::uint32_t nanos) const {
  std::uint64_t total_nanos = std::uint64_t{nanos_} + nanos;  // < 2^33, no overflow
  std::uint64_t carry = total_nanos / kNanosPerSec;
  std::uint64_t s = secs_;
  // The seconds and the carry are checked one after the other, because either addition alone can
  // overflow. At the largest second, 999 999 000 ns plus 1000 ns gives a carry of 1 and so
  // `max()`.
  if (s > kMaxU64 - secs) return max();
  s += secs;
  if (s > kMaxU64 - carry) return max();
  s += carry;
  return MonoTime{s, static_cast<std::uint32_t>(total_nanos % kNanosPerSec)};
}

MonoTime MonoTime::saturating_add(Duration d) const {
  if (d.count() <= 0) return *this;
  auto n = static_cast<std::uint64_t>(d.count());
  return saturating_add_parts(n / kNanosPerSec, static_cast<std::uint32_t>(n % kNanosPerSec));
}

MonoTime::Duration MonoTime::saturating_since(MonoTime earlier) const {
  if (earlier >= *this) return Duration::zero();
  std::uint64_t secs = secs_ - earlier.secs_;
  std::int64_t nanos = static_cast<std::int64_t>(nanos_) - earlier.nanos_;
  // Borrow a second: 6.1 s less 5.9 s starts as 1 s and -800 000 000 ns, and becomes 0 s and 200
  // 000 000 ns.
  if (nanos < 0) {
    secs -= 1;
    nanos += static_cast<std::int64_t>(kNanosPerSec);
  }
  // A span beyond ~292 years does not fit in nanoseconds; clamp it.
  constexpr std::uint64_t kMaxSecs =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / kNanosPerSec - 1;
  // The limit, 9 223 372 035 s, leaves a spare second so that adding `nanos` below cannot
  // overflow.
  if (secs > kMaxSecs) return Duration::max();
  return Duration{static_cast<std::int64_t>(secs * kNanosPerSec) + nanos};
}

std::uint64_t MonoTime::millis_since(MonoTime earlier) const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(saturating_since(earlier)).count());
}

}  // namespace qor_clock
