#pragma once
// The hybrid logical clock value every record entry carries: wall-clock
// milliseconds plus a counter that orders entries written within one
// millisecond (or while the wall clock stands still or steps back).

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor/cbor/value.hpp"

namespace qor_record::hlc {

// No entry carries a wall clock before 2026-01-01T00:00:00Z.
inline constexpr std::uint64_t kClockFloorMs = 1'767'225'600'000;

struct Hlc {
  std::uint64_t wall_ms = 0;
  std::uint32_t counter = 0;

  friend constexpr auto operator<=>(const Hlc&, const Hlc&) = default;

  // [wall_ms, counter]
  qor_cbor::Value to_value() const;
  // Only an array of exactly two unsigned integers whose second fits in 32
  // bits reads as a clock value.
  static std::optional<Hlc> from_value(const qor_cbor::Value& v);
};

// Why the device cannot make a new clock value right now.
class HlcError {
 public:
  enum class Kind { counter_used_up, wall_clock_too_early };

  // `passes_ms`: the wall time after which the clock can move on.
  static HlcError counter_used_up(std::uint64_t passes_ms) {
    return HlcError(Kind::counter_used_up, passes_ms);
  }
  // `reads_ms`: what the wall clock read.
  static HlcError wall_clock_too_early(std::uint64_t reads_ms) {
    return HlcError(Kind::wall_clock_too_early, reads_ms);
  }

  Kind kind() const { return kind_; }
  std::uint64_t ms() const { return ms_; }
  std::string_view code() const;
  std::string message() const;

 private:
  HlcError(Kind k, std::uint64_t ms) : kind_(k), ms_(ms) {}
  Kind kind_;
  std::uint64_t ms_;
};

}  // namespace qor_record::hlc
