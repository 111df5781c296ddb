#pragma once
// A monotonic instant: whole seconds and nanoseconds since the process's
// monotonic zero. Arithmetic saturates instead of wrapping, so a deadline far
// in the future stays far in the future.

#include <chrono>
#include <compare>
#include <cstdint>

namespace qor_clock {

class MonoTime {
 public:
  using Duration = std::chrono::nanoseconds;

  constexpr MonoTime() = default;
  // `nanos` above 999 999 999 carries into the seconds.
  static MonoTime from_parts(std::uint64_t secs, std::uint64_t nanos);
  static MonoTime from_nanos(std::uint64_t nanos);
  static constexpr MonoTime zero() { return MonoTime{}; }
  static constexpr MonoTime max() { return MonoTime{~std::uint64_t{0}, 999'999'999u}; }

  constexpr std::uint64_t secs() const { return secs_; }
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }

  // This instant plus a duration; an overflow gives `max()`. A negative
  // duration counts as zero.
  MonoTime saturating_add(Duration d) const;
  MonoTime saturating_add_parts(std::uint64_t secs, std::uint32_t nanos) const;
  // The time from `earlier` to this instant; zero when `earlier` is later.
  Duration saturating_since(MonoTime earlier) const;
  // As `saturating_since`, in whole milliseconds.
  std::uint64_t millis_since(MonoTime earlier) const;

  constexpr auto operator<=>(const MonoTime&) const = default;

 private:
  constexpr MonoTime(std::uint64_t s, std::uint32_t n) : secs_(s), nanos_(n) {}
  std::uint64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

}  // namespace qor_clock
