#pragma once
// One device's traffic on one UTC day, and how one session travelled.

#include <cstdint>
#include <limits>

namespace qor_net::pathcount {

constexpr std::uint64_t kDayMs = 86'400'000;

// Whole days since 1970-01-01 UTC.
constexpr std::uint64_t utc_day(std::uint64_t wall_ms) { return wall_ms / kDayMs; }

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

enum class PathKind : std::uint8_t { direct = 0, relayed = 1, mixed = 2 };

struct DayCount {
  std::uint64_t sessions_direct = 0;
  std::uint64_t sessions_relayed = 0;
  std::uint64_t sessions_mixed = 0;
  std::uint64_t direct_received = 0;
  std::uint64_t direct_sent = 0;
  std::uint64_t relayed_received = 0;
  std::uint64_t relayed_sent = 0;

  bool is_zero() const { return *this == DayCount{}; }
  // Counter by counter, saturating.
  DayCount& operator+=(const DayCount& o);

  bool operator==(const DayCount&) const = default;
};

}  // namespace qor_net::pathcount
