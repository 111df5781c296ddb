#pragma once
// How trips are found: how far from home counts as away, how long a gap
// still joins one trip, and how short a trip is dropped.

#include <cstdint>

namespace qor_album::rules {

struct TripRules {
  double away_km = 70.0;
  std::uint64_t join_gap_days = 7;
  std::uint64_t min_days = 1;

  bool operator==(const TripRules&) const = default;
};

}  // namespace qor_album::rules
