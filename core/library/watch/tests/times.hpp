#pragma once
// Instants for the logic tests: milliseconds after a fixed monotonic zero,
// with the wall clock moving alongside.

#include <cstdint>

#include "qor/clock/mono_time.hpp"

namespace qor_library::watch::testing {

inline qor_clock::MonoTime at_ms(std::uint64_t ms) {
  return qor_clock::MonoTime::from_nanos((1'000'000 + ms) * 1'000'000);
}
inline qor_clock::MonoTime at_s(std::uint64_t s) { return at_ms(s * 1000); }

constexpr std::uint64_t kWall0 = 1'780'272'000'000;
inline std::uint64_t wall_at_ms(std::uint64_t ms) { return kWall0 + ms; }

}  // namespace qor_library::watch::testing
