#include "qor/album/geo/geo.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qor_album::geo {

double distance_km(double lat1, double lng1, double lat2, double lng2) {
  constexpr double radians = std::numbers::pi / 180;
  const double p1 = lat1 * radians;
  const double p2 = lat2 * radians;
  const double half_dlat = std::sin((p2 - p1) / 2);
  const double half_dlng = std::sin((lng2 * radians - lng1 * radians) / 2);
  const double h = half_dlat * half_dlat + std::cos(p1) * std::cos(p2) * half_dlng * half_dlng;
  // Rounding can lift h a hair above 1 for nearly antipodal points.
  return 12742.0 * std::asin(std::min(std::sqrt(h), 1.0));
}

}  // namespace qor_album::geo
