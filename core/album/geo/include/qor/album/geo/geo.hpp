#pragma once
// The place questions of the album logic: which country or US state a
// position lies in, which city, town or well-known place names it, and the
// first-level division of a city. Answers are read-only and never fail:
// "none" when nothing fits. Implementations are immutable once built, so any
// number of threads may ask at once.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace qor_album::geo {

struct Country {
  std::string code;       // lower-case two-letter code: "zw", "us"
  std::string name;       // English name
  std::string continent;  // "AF", "AN", "AS", "EU", "NA", "OC" or "SA"

  bool operator==(const Country&) const = default;
};

// A city's first-level division (state, province, county).
struct Region {
  std::string code;  // upper-case country code, a dot, the division's code: "AE.03"
  std::string name;

  bool operator==(const Region&) const = default;
};

struct CityMatch {
  std::string name;
  std::size_t index = 0;                // passed back to region and city_of
  std::optional<std::int32_t> country;  // none when the data lists no country for it

  bool operator==(const CityMatch&) const = default;
};

struct KnownPlaceMatch {
  std::string name;
  double fraction = 0;  // 0 at the place's centre, 1 on the edge of its radius

  bool operator==(const KnownPlaceMatch&) const = default;
};

// Positions are latitude then longitude in degrees; distances and radii are
// kilometres.
class Geo {
 public:
  virtual ~Geo() = default;

  // Country indexes point into this list.
  virtual std::span<const Country> countries() const = 0;
  virtual std::size_t state_count() const = 0;
  // The country whose outline holds the position.
  virtual std::optional<std::int32_t> country_at(double lat, double lng) const = 0;
  // country_at, else the country of the nearest land cell within 150 km (a
  // position just off a coast); US state cells count as the United States.
  virtual std::optional<std::int32_t> country_near(double lat, double lng) const = 0;
  // The US state, district or territory whose outline holds the position.
  virtual std::optional<std::int32_t> state_at(double lat, double lng) const = 0;
  // Among the cities within the radius, the one nearest after weighing by
  // size: a large city wins over a slightly nearer small one.
  virtual std::optional<CityMatch> city_for(double lat, double lng, double radius_km) const = 0;
  virtual std::optional<Region> region(std::size_t city) const = 0;
  // The larger city this city belongs to, if any.
  virtual std::optional<CityMatch> city_of(std::size_t city) const = 0;
  virtual std::optional<std::string> small_town_near(double lat, double lng,
                                                     double radius_km) const = 0;
  virtual std::optional<KnownPlaceMatch> known_place_at(double lat, double lng) const = 0;
};

// Great-circle distance by the haversine formula on a sphere of 12742 km
// diameter. Every distance rule of the album logic uses exactly this, so
// thresholds compare alike everywhere.
double distance_km(double lat1, double lng1, double lat2, double lng2);

// distance_km's own steps from its two points in radians, each latitude
// with its cosine, for a caller that measures from one point to many and
// keeps the cosines: the same operations, so the same distance to the bit.
inline double distance_km_radians(double p1, double cos_p1, double lambda1, double p2,
                                  double cos_p2, double lambda2) {
  const double half_dlat = std::sin((p2 - p1) / 2);
  const double half_dlng = std::sin((lambda2 - lambda1) / 2);
  const double h = half_dlat * half_dlat + cos_p1 * cos_p2 * half_dlng * half_dlng;
  // Rounding can lift h a hair above 1 for nearly antipodal points.
  return 12742.0 * std::asin(std::min(std::sqrt(h), 1.0));
}

}  // namespace qor_album::geo
