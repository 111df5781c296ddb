/*
 * Turns both points from degrees into radians and lets distance_km_radians apply the formula, so
 * the two functions give identical results.
 */
#include "qor/album/geo/geo.hpp"

#include <cmath>
#include <numbers>

namespace qor_album::geo {

double distance_km(double lat1, double lng1, double lat2, double lng2) {
  constexpr double radians = std::numbers::pi / 180;
  const double p1 = lat1 * radians;
  const double p2 = lat2 * radians;
  return distance_km_radians(p1, std::cos(p1), lng1 * radians, p2, std::cos(p2), lng2 * radians);
}

}  // namespace qor_album::geo
