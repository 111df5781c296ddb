#pragma once
// How many bytes of a volume must stay free, from the family's settings.

#include <cstdint>

#include "qor/library/qordir/settings.hpp"

namespace qor_library::diskguard {

using qor_library::qordir::DiskGuardSettings;

inline constexpr std::uint64_t gib = std::uint64_t{1} << 30;
// Free space must climb this far above the reserve before a stopped guard
// lets transfers run again, so that they do not flap at the edge.
inline constexpr std::uint64_t resume_margin = 5 * gib;

// The larger of `min_free_percent` of `total` and `min_free_gb` GiB. A
// setting that is negative or not a number counts as 0; each part is cut
// toward zero and saturates at 2^64 - 1. With 2.0 % and 10 GiB a volume of
// 10^12 bytes keeps 20000000000 bytes and one of 10^11 keeps 10737418240.
std::uint64_t reserve_for(std::uint64_t total, const DiskGuardSettings& settings);

// `warn_margin_gb` in bytes, read like the reserve: below this much room
// above the reserve the guard reports the volume as low.
std::uint64_t warn_margin(const DiskGuardSettings& settings);

// What the guard keeps on one volume: the reserve, the resume margin and
// the warning margin. Where the reserve and the resume margin together fit
// in half the volume they are the figures above; on a smaller volume both
// shrink in proportion to fit, so that emptying the volume always lifts a
// stop. The warning margin is at most half of what the reserve leaves. A
// `total`
// of 0 (a volume that does not tell its size) keeps every figure.
struct Margins {
  std::uint64_t reserve = 0;
  std::uint64_t resume = 0;
  std::uint64_t warn = 0;

  bool operator==(const Margins&) const = default;
};
Margins margins_for(std::uint64_t total, const DiskGuardSettings& settings);

}  // namespace qor_library::diskguard
