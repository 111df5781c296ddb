// The place questions answered from the loaded lists and indexes. Nothing
// here allocates except the texts handed back, and every conversion of a
// caller's number to an integer is bounded first: positions and radii come
// from pages and phones.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "qor/album/offline/offline.hpp"

namespace qor_album::offline {
namespace {

using geo::distance_km;

constexpr double kPi = std::numbers::pi;
constexpr double kRadiansPerDegree = kPi / 180;
// About six metres on the ground when read as radians of arc. contains uses it to push a pole past
// ±π/2 and to tell a turning from zero; kEpsilon2 does the latter for the area sum.
constexpr double kEpsilon = 1e-6;
constexpr double kEpsilon2 = 1e-12;

// A latitude beyond the poles or a longitude more than a turn away is no
// position; nothing answers it.
bool usable(double lat, double lng) {
  return std::isfinite(lat) && std::isfinite(lng) && std::abs(lat) <= 90 && std::abs(lng) <= 360;
}

// Zero is a valid radius: it leaves just places at distance 0.
bool usable_radius(double km) { return std::isfinite(km) && km >= 0; }

// Longitude in radians brought into −π..π the way the outlines' tools do.
double longitude(double lambda) {
  if (std::abs(lambda) <= kPi) return lambda;
  return std::copysign(std::fmod(std::abs(lambda) + kPi, 2 * kPi) - kPi, lambda);
}

using Vec3 = std::array<double, 3>;

// A Point is longitude then latitude, both in radians; the result is a unit vector with the north
// pole at z = 1.
Vec3 cartesian(const Point& p) {
  const double cos_phi = std::cos(p[1]);
  return {cos_phi * std::cos(p[0]), cos_phi * std::sin(p[0]), std::sin(p[1])};
}

// For two points on the sphere this is the axis of the great circle through them; for two such
// axes it is a point where the circles meet.
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// A zero vector would turn into NaN. contains skips edges whose ends share a longitude, so
// repeated vertices never get this far.
void normalize(Vec3& d) {
  const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  d[0] /= l;
  d[1] /= l;
  d[2] /= l;
}

// Rounding can leave a unit vector's z a hair beyond ±1, where asin gives NaN.
double clamped_asin(double x) { return x > 1 ? kPi / 2 : x < -1 ? -kPi / 2 : std::asin(x); }

bool in_box(const Part& p, double lat, double lng) {
  if (lat < p.south || lat > p.north) return false;
  // West greater than east marks a box across 180°. With west 170 and east −170, longitudes 175
  // and −175 are inside and 0 is not.
  if (p.west <= p.east) return p.west <= lng && lng <= p.east;
  return lng >= p.west || lng <= p.east;
}

// floor(x) as an int when it lies within [lo, hi]; none otherwise (NaN too).
std::optional<int> floor_within(double x, int lo, int hi) {
  const double f = std::floor(x);
  // Written as a negation because NaN fails both comparisons; the cast below is undefined for
  // values an int cannot hold.
  if (!(f >= lo && f <= hi)) return std::nullopt;
  return static_cast<int>(f);
}

geo::CityMatch match_of(const Cities& cities, std::size_t i) {
  // A negative country number in the list stands for no country.
  const auto country = cities.country[i];
  return {cities.names[i], i, country < 0 ? std::nullopt : std::optional<std::int32_t>(country)};
}

}  // namespace

// Keeps the running sum as several partials of growing size whose exact total is the sum, so tiny
// terms survive beside large ones and the sign of a near-zero area can be relied on.
void Adder::add(double x) {
  std::size_t i = 0;
  for (std::size_t j = 0; j < n_ && j < partials_.size(); ++j) {
    const double y = partials_[j];
    const double hi = x + y;
    // Recovers what rounding lost in x + y, which needs the larger operand subtracted first.
    // Adding 1 to 1e16 gives hi = 1e16 and lo = 1.
    const double lo = std::abs(x) < std::abs(y) ? x - (hi - y) : y - (hi - x);
    // i never passes j, so writing in place overwrites only partials already read.
    if (lo != 0) partials_[i++] = lo;
    x = hi;
  }
  if (i < partials_.size()) partials_[i] = x;
  n_ = i + 1;
}

double Adder::value() const {
  if (n_ == 0) return 0;
  std::size_t n = std::min(n_, partials_.size());
  double hi = partials_[--n];
  double lo = 0;
  // Adds from the largest partial down and stops at the first step that rounds, since the smaller
  // ones can then matter only for a tie.
  while (n > 0) {
    const double x = hi;
    const double y = partials_[--n];
    hi = x + y;
    lo = y - (hi - x);
    if (lo != 0) break;
  }
  // Corrects a tie that was rounded the wrong way. With partials 1e-20, 1 and 1e16 the loop ends
  // at hi = 1e16, lo = 1; the remaining 1e-20 puts the true sum above the midpoint, so hi becomes
  // 1e16 + 2.
  if (n > 0 && ((lo < 0 && partials_[n - 1] < 0) || (lo > 0 && partials_[n - 1] > 0))) {
    const double y = lo * 2;
    const double x = hi + y;
    if (y == x - hi) hi = x;
  }
  return hi;
}

// The edges of every ring, in order, each with the values the winding test
// needs: the longitudes of both ends brought into range, the signed
// difference and whether the edge crosses 180°.
template <typename Edge>
void for_each_edge(const std::vector<Ring>& rings, Edge&& edge) {
  for (const auto& ring : rings) {
    if (ring.empty()) continue;
    // Starting from the last vertex yields the closing edge as well; a ring that repeats its first
    // point merely adds an edge of no length.
    const Point* p0 = &ring.back();
    double lambda0 = longitude((*p0)[0]);
    for (const Point& p1 : ring) {
      const double lambda1 = longitude(p1[0]);
      const double delta = lambda1 - lambda0;
      edge(*p0, p1, lambda0, lambda1, delta);
      p0 = &p1;
      lambda0 = lambda1;
    }
  }
}

// Computes from the rings the two values contains uses to place the south pole, so it must run
// again if the rings change.
void Part::init_turning() {
  double angle = 0;
  Adder sum;
  for (const auto& ring : rings) {
    if (ring.empty()) continue;
    // Half the latitude plus π/4 runs from 0 at the south pole to π/2 at the north pole, which
    // makes the south pole the reference for the area terms below.
    const double phi0 = ring.back()[1] / 2 + kPi / 4;
    double sin0 = std::sin(phi0);
    double cos0 = std::cos(phi0);
    double lambda0 = longitude(ring.back()[0]);
    for (const Point& p1 : ring) {
      const double lambda1 = longitude(p1[0]);
      const double phi1 = p1[1] / 2 + kPi / 4;
      const double sin1 = std::sin(phi1);
      const double cos1 = std::cos(phi1);
      const double delta = lambda1 - lambda0;
      const double sign = delta >= 0 ? 1 : -1;
      const double abs_delta = sign * delta;
      const double k = sin0 * sin1;
      // Half the signed area of the triangle the edge forms with the south pole. The terms largely
      // cancel, hence the Adder.
      sum.add(std::atan2(k * sign * std::sin(abs_delta), cos0 * cos1 + k * std::cos(abs_delta)));
      angle += abs_delta > kPi ? delta + sign * 2 * kPi : delta;
      lambda0 = lambda1;
      sin0 = sin1;
      cos0 = cos1;
    }
  }
  angle_ = angle;
  sum_ = sum.value();
}

// Counts the edges crossed on the meridian from the point down to the south pole, then combines
// that parity with whether the pole itself is inside.
bool Part::contains(double lat, double lng) const {
  const double lambda = longitude(lng * kRadiansPerDegree);
  double phi = lat * kRadiansPerDegree;
  const double sin_phi = std::sin(phi);
  // Axis of the great circle formed by the point's meridian.
  const Vec3 normal{std::sin(lambda), -std::cos(lambda), 0};
  long winding = 0;
  // A point at a pole is moved just beyond it, so that it compares strictly past every crossing.
  if (sin_phi == 1) {
    phi = kPi / 2 + kEpsilon;
  } else if (sin_phi == -1) {
    phi = -kPi / 2 - kEpsilon;
  }
  for_each_edge(
      rings, [&](const Point& p0, const Point& p1, double lambda0, double lambda1, double delta) {
        const bool across = std::abs(delta) > kPi;
        // Keeps edges that span the point's meridian. At 10°, an edge from 5° to 15° counts; an
        // edge from 170° to −170° is across, so it counts at 175° but not at 0°. Using >= at both
        // ends counts a vertex lying on the meridian once for a line passing through it.
        if (!(across ^ (lambda0 >= lambda) ^ (lambda1 >= lambda))) return;
        Vec3 arc = cross(cartesian(p0), cartesian(p1));
        normalize(arc);
        Vec3 intersection = cross(normal, arc);
        normalize(intersection);
        // Two great circles meet at opposite points; the edge's direction tells which sign of z
        // belongs to the crossing on the edge's side.
        const bool flip = across ^ (delta >= 0);
        const double phi_arc = (flip ? -1 : 1) * clamped_asin(intersection[2]);
        // A crossing level with the point counts too, except on an edge along the equator, whose
        // axis has no x or y part.
        if (phi > phi_arc || (phi == phi_arc && (arc[0] != 0 || arc[1] != 0)))
          winding += flip ? 1 : -1;
      });
  // The first operand says whether the south pole is inside: a negative turning, or no turning
  // with a negative area. An odd number of crossings puts the point on the other side from the
  // pole.
  return (angle_ < -kEpsilon || (angle_ < kEpsilon && sum_ < -kEpsilon2)) ^ ((winding & 1) != 0);
}

std::optional<std::int32_t> OfflineGeo::country_at(double lat, double lng) const {
  if (!usable(lat, lng)) return std::nullopt;
  // Buckets are 10° squares: 48.9, 2.35 falls in band 13, column 18. Longitude 180 gives column
  // 36, past the last one.
  const auto band = floor_within((lat + 90) / 10, 0, kBands - 1);
  const auto column = floor_within((lng + 180) / 10, 0, kColumns - 1);
  if (!band || !column) return std::nullopt;
  // The first part that holds the point wins, so bucket order decides overlaps; the cheap box test
  // spares most outline tests.
  for (const auto k : bucket(*band, *column)) {
    const Part& p = country_parts_[k];
    if (in_box(p, lat, lng) && p.contains(lat, lng)) return p.number;
  }
  return std::nullopt;
}

// Falls back from the outlines to a grid of cells, taking the country of the nearest cell centre
// closer than 150 km.
std::optional<std::int32_t> OfflineGeo::country_near(double lat, double lng) const {
  if (!usable(lat, lng)) return std::nullopt;
  if (auto found = country_at(lat, lng)) return found;
  const int n_bands = static_cast<int>(rows_.size());
  if (n_bands == 0) return std::nullopt;
  // The band of the position, clamped before it becomes an integer: a tiny
  // step puts it far past the grid, where the window holds no band.
  const double g = std::floor((lat + 90) / step_);
  const double first = std::max(g - 2, 0.0);
  const double last = std::min(g + 2, static_cast<double>(n_bands - 1));
  if (!(first <= last)) return std::nullopt;

  double best = 150;
  std::optional<std::int32_t> answer;
  for (int b = static_cast<int>(first); b <= static_cast<int>(last); ++b) {
    const std::int64_t n = rows_[static_cast<std::size_t>(b)];
    // An empty row would make the remainder below divide by zero.
    if (n == 0) continue;
    const double c = -90 + step_ / 2 + step_ * b;
    // Cells narrow towards the poles, so more columns are searched there: 2 at the equator, 4 near
    // latitude 60, at most 40.
    const double reach = std::ceil(2 / std::max(std::cos(c * kRadiansPerDegree), 0.05));
    const std::int64_t half = std::min(static_cast<std::int64_t>(reach), n);
    const auto x =
        static_cast<std::int64_t>(std::floor((lng + 180) / 360 * static_cast<double>(n)));
    for (std::int64_t o = -half; o <= half; ++o) {
      std::int64_t column = (x + o) % n;
      // The remainder keeps the sign of its left side: with 400 columns, −1 must become 399.
      if (column < 0) column += n;
      const std::uint32_t v =
          cells_[row_starts_[static_cast<std::size_t>(b)] + static_cast<std::size_t>(column)];
      // Cell values 0 and 1 name no country; from 2 on they are a country number plus 2, until
      // state_base_, where US states begin.
      if (v < 2) continue;
      const double centre_lng =
          (static_cast<double>(column) + 0.5) * 360 / static_cast<double>(n) - 180;
      const double d = distance_km(lat, lng, c, centre_lng);
      if (d < best) {
        best = d;
        answer = v < state_base_ ? static_cast<std::int32_t>(v - 2) : us_index_;
      }
    }
  }
  return answer;
}

std::optional<std::int32_t> OfflineGeo::state_at(double lat, double lng) const {
  if (!usable(lat, lng)) return std::nullopt;
  for (const Part& p : state_parts_) {
    // State parts need west <= east: unlike in_box, this test has no case for a box across 180°.
    if (p.south <= lat && lat <= p.north && p.west <= lng && lng <= p.east &&
        p.contains(lat, lng)) {
      return p.number;
    }
  }
  return std::nullopt;
}

template <typename Visit>
void OfflineGeo::cells_near(const CellIndex& index, double lat, double lng, double km,
                            Visit&& visit) const {
  // Clamped before any integer is made: a radius of 10^9 km visits every
  // band once, not billions of bands outside the world.
  const double reach = std::ceil(km / 111);
  const double base = std::floor(lat);
  const double first = std::max(base - reach, -90.0);
  const double last = std::min(base + reach, 89.0);
  if (!(first <= last)) return;
  // At the full 180 the loop takes 361 columns and meets one cell twice, so a visitor must
  // tolerate repeated indexes.
  const double w_degrees =
      std::min(std::ceil(km / (std::max(std::cos(lat * kRadiansPerDegree), 0.05) * 111)), 180.0);
  const int w = static_cast<int>(w_degrees);
  // floor(lng) taken modulo a turn (exactly), which changes no cell key.
  const int column0 = static_cast<int>(std::fmod(std::floor(lng), 360.0));
  for (int band = static_cast<int>(first); band <= static_cast<int>(last); ++band) {
    for (int column = column0 - w; column <= column0 + w; ++column) {
      // Column 0 begins at −180°; the extra turn in 540 keeps the sum from going negative.
      // Longitude 2 gives 542 % 360 = 182.
      int wrapped = (column + 540) % 360;
      if (wrapped < 0) wrapped += 360;
      for (const auto i : index.at(static_cast<std::size_t>((band + 90) * 360 + wrapped))) visit(i);
    }
  }
}

std::optional<geo::CityMatch> OfflineGeo::city_for(double lat, double lng, double radius_km) const {
  if (!usable(lat, lng) || !usable_radius(radius_km)) return std::nullopt;
  double best = std::numeric_limits<double>::infinity();
  std::optional<std::size_t> found;
  // distance_km with the cosines of the two latitudes computed once (the
  // city's at loading) instead of for every city.
  constexpr double radians = std::numbers::pi / 180;
  const double p1 = lat * radians;
  const double cos1 = std::cos(p1);
  const double lng1 = lng * radians;
  // The arc is never shorter than its part along the meridian, 6371 km a
  // radian of latitude; a city beyond the radius that way is left out
  // before its sines are taken (1 mm of room for rounding).
  const double reach = (radius_km + 1e-6) / 6371.0;
  cells_near(city_cells_, lat, lng, radius_km, [&](std::uint32_t i) {
    const double p2 = static_cast<double>(cities_.lat[i]) / 1000.0 * radians;
    if (std::abs(p2 - p1) > reach) return;
    const double d = geo::distance_km_radians(
        p1, cos1, lng1, p2, city_cos_[i], static_cast<double>(cities_.lng[i]) / 1000.0 * radians);
    if (d > radius_km) return;
    // The floor keeps the logarithm at zero or above, and so the divisor below at 1 or more, even
    // for an unknown population of 0.
    const double pop = static_cast<double>(std::max<std::int64_t>(cities_.pop[i], 15000));
    // Larger cities win from farther away: 1.5 million people divide the distance by 2.2, so such
    // a city at 20 km scores about 9.1 and beats a town of 15,000 at 10 km.
    const double score = d / (1 + 0.6 * std::log10(pop / 15000));
    if (score < best) {
      best = score;
      found = i;
    }
  });
  if (!found) return std::nullopt;
  return match_of(cities_, *found);
}

std::optional<geo::Region> OfflineGeo::region(std::size_t city) const {
  // An empty code means the city has no region.
  if (city >= towns_.size() || towns_[city].empty()) return std::nullopt;
  const auto it = regions_.find(towns_[city]);
  if (it == regions_.end()) return std::nullopt;
  return geo::Region{it->first, it->second};
}

// Finds the larger city a place belongs to: same country, at least three times the population, and
// near enough for its size.
std::optional<geo::CityMatch> OfflineGeo::city_of(std::size_t city) const {
  // Loading made the four lists equally long.
  if (city >= cities_.lat.size()) return std::nullopt;
  const double lat0 = static_cast<double>(cities_.lat[city]) / 1000.0;
  const double lng0 = static_cast<double>(cities_.lng[city]) / 1000.0;
  const auto country0 = cities_.country[city];
  // Three times a population near the 64-bit limit does not fit in 64 bits.
  const __int128 threshold =
      static_cast<__int128>(3) * std::max<std::int64_t>(cities_.pop[city], 1);
  std::optional<std::size_t> found;
  cells_near(city_cells_, lat0, lng0, 16, [&](std::uint32_t j) {
    if (j == city || cities_.country[j] != country0 || cities_.pop[j] < threshold) return;
    const double d = distance_km(lat0, lng0, static_cast<double>(cities_.lat[j]) / 1000.0,
                                 static_cast<double>(cities_.lng[j]) / 1000.0);
    // The allowed distance grows with the square root of the population: 4 km at one million, 8 km
    // at four, and the 16 km searched above at sixteen.
    if (d > 4 * std::sqrt(static_cast<double>(cities_.pop[j]) / 1'000'000)) return;
    if (!found || cities_.pop[j] > cities_.pop[*found]) found = j;
  });
  if (!found) return std::nullopt;
  return match_of(cities_, *found);
}

std::optional<std::string> OfflineGeo::small_town_near(double lat, double lng,
                                                       double radius_km) const {
  if (!usable(lat, lng) || !usable_radius(radius_km)) return std::nullopt;
  double best = std::numeric_limits<double>::infinity();
  std::optional<std::uint32_t> found;
  cells_near(town_cells_, lat, lng, radius_km, [&](std::uint32_t i) {
    const double d = distance_km(lat, lng, static_cast<double>(small_towns_.lat[i]) / 1000.0,
                                 static_cast<double>(small_towns_.lng[i]) / 1000.0);
    if (d > radius_km) return;
    // Equal distances go to the lower index, so the answer does not depend on the order in which
    // cells are visited.
    if (d < best || (d == best && i < *found)) {
      best = d;
      found = i;
    }
  });
  if (!found) return std::nullopt;
  return small_towns_.names[*found];
}

std::optional<geo::KnownPlaceMatch> OfflineGeo::known_place_at(double lat, double lng) const {
  if (!usable(lat, lng)) return std::nullopt;
  std::optional<std::size_t> found;
  double best = 0;
  for (std::size_t i = 0; i < known_places_.names.size(); ++i) {
    const double d = distance_km(lat, lng, static_cast<double>(known_places_.lat[i]) / 1000.0,
                                 static_cast<double>(known_places_.lng[i]) / 1000.0);
    if (d > known_places_.km[i]) continue;
    // Places compete by share of their own radius: 20 km into a radius of 100 (0.2) beats 5 km
    // into a radius of 10 (0.5).
    const double fraction = d / known_places_.km[i];
    if (!found || fraction < best) {
      found = i;
      best = fraction;
    }
  }
  if (!found) return std::nullopt;
  return geo::KnownPlaceMatch{known_places_.names[*found], best};
}

}  // namespace qor_album::offline
