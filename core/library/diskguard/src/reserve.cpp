/*
 * Turns the percentage and size settings into byte counts, then fits those margins to the volume.
 * Every setting passes through the same two steps, one dropping unusable values and one converting
 * with saturation, so no setting can make a conversion overflow. The functions keep no state.
 */
#include "qor/library/diskguard/reserve.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qor_library::diskguard {

namespace {

// Settings come from a file that other devices and people edit.
double usable(double setting) { return std::isnan(setting) || setting < 0 ? 0.0 : setting; }

// Toward zero, saturating at both ends (2^64 itself is already too large).
std::uint64_t to_count(double bytes) {
  constexpr double two_to_64 = 18446744073709551616.0;
  // Negated so that NaN also ends here: an infinite percentage of a volume of size 0 gives NaN.
  if (!(bytes > 0)) return 0;
  if (bytes >= two_to_64) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace

std::uint64_t reserve_for(std::uint64_t total, const DiskGuardSettings& settings) {
  const std::uint64_t by_percent =
      to_count(usable(settings.min_free_percent) * static_cast<double>(total) / 100.0);
  const std::uint64_t by_size = to_count(usable(settings.min_free_gb) * static_cast<double>(gib));
  return std::max(by_percent, by_size);
}

std::uint64_t warn_margin(const DiskGuardSettings& settings) {
  return to_count(usable(settings.warn_margin_gb) * static_cast<double>(gib));
}

}  // namespace qor_library::diskguard

namespace qor_library::diskguard {

Margins margins_for(std::uint64_t total, const DiskGuardSettings& settings) {
  Margins m{reserve_for(total, settings), resume_margin, warn_margin(settings)};
  // Size unknown: half of 0 would shrink the reserve and resume margin to nothing.
  if (total == 0) return m;
  const long double both = static_cast<long double>(m.reserve) + m.resume;
  const long double half = static_cast<long double>(total) / 2;
  // For 4 GiB, 10 + 5 exceeds 2, so the reserve becomes 10 * 2 / 15 = 4/3 GiB and the resume
  // margin 2/3 GiB.
  if (both > half) {
    const auto shrink = [&](std::uint64_t part) {
      return static_cast<std::uint64_t>(static_cast<long double>(part) * half / both);
    };
    m.reserve = shrink(m.reserve);
    m.resume = shrink(m.resume);
  }
  m.warn = std::min(m.warn, (total - std::min(total, m.reserve)) / 2);
  return m;
}

}  // namespace qor_library::diskguard
