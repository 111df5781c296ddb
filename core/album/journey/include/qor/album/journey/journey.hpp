#pragma once
// One person's photos as a travel story for the globe: places (grouped by
// city and by 6 km), which of them were home and when, trips away from
// home, a replay of stops revealing places one after another, and arcs
// between homes and trip destinations. Pure computation over its
// arguments; every place question goes through Geo.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qor/album/geo/geo.hpp"
#include "qor/album/rules/trip_rules.hpp"

namespace qor_album::journey {

struct RawPhoto {
  std::int64_t id = 0;  // the caller's number, handed back to its functions
  std::int64_t t = 0;   // milliseconds since 1970, UTC
  double lat = 0, lng = 0;
};

struct Photo {
  std::int64_t id = 0;
  std::int64_t t = 0;
  double lat = 0, lng = 0;
  std::size_t place = 0;
};

struct Visit {
  std::int64_t start = 0, end = 0;
  std::vector<std::size_t> photos;
  bool operator==(const Visit&) const = default;
};

enum class PlaceKind { home, lived, visit };

struct Place {
  std::size_t index = 0;
  std::string name;
  std::int32_t country = -1;
  std::int32_t state = -1;
  double lat = 0, lng = 0;
  PlaceKind kind = PlaceKind::visit;
  std::vector<std::size_t> photos;
  std::vector<Visit> visits;
  std::int64_t first = 0, last = 0;
  std::uint64_t days = 0;
  std::int64_t step = -1;
  std::string id;                   // "p" and 12 hex digits
  std::optional<std::size_t> city;  // the city of a "c" or "n" key
};

struct Trip {
  std::int64_t start = 0, end = 0;
  std::string title;
  std::size_t home = 0;
  std::vector<std::size_t> places;
  std::size_t farthest = 0;
  double farthest_km = 0;
  double km = 0;
  std::uint64_t photos = 0;
  std::int64_t days = 0;
  // 0 came home, 1 the join gap passed, 2 the home changed, 3 the photos
  // ended with the trip open.
  std::uint8_t ended = 0;
};

enum class StopKind { home, move, trip };

struct Stop {
  std::int64_t t = 0;
  StopKind kind = StopKind::home;
  std::string title;
  std::vector<std::size_t> places;
  std::vector<std::size_t> reveal;
};

struct Arc {
  std::size_t from = 0, to = 0;
  std::int64_t step = 0;
  bool life = false;
  bool operator==(const Arc&) const = default;
};

struct Journey {
  std::vector<Photo> photos;
  std::vector<Place> places;
  std::vector<Trip> trips;
  std::vector<Stop> stops;
  std::vector<Arc> arcs;
  std::vector<std::size_t> reveal_order;
  std::vector<std::optional<std::int64_t>> country_step;
  std::vector<std::optional<std::int64_t>> state_step;
  std::vector<std::int32_t> countries;
  std::uint64_t continents = 0;
  std::int64_t home = -1;
  double km = 0;
};

// Year and month (0–11) of a photo's local time, from its id and time.
using LocalMonth =
    std::function<std::pair<std::int64_t, std::uint32_t>(std::int64_t id, std::int64_t t)>;

Journey build_journey_with(std::span<const RawPhoto> photos, const geo::Geo& geo,
                           const LocalMonth& local_month, const qor_album::rules::TripRules& rules);
// With the default trip rule: 70 km, 7 days, 1 day.
Journey build_journey(std::span<const RawPhoto> photos, const geo::Geo& geo,
                      const LocalMonth& local_month);

// Year and month (0–11) in UTC on the proleptic Gregorian calendar.
std::pair<std::int64_t, std::uint32_t> utc_month(std::int64_t t);

// The same date with its day of the month (1–31).
struct UtcDate {
  std::int64_t year = 0;
  std::uint32_t month = 0;  // 0–11
  std::uint32_t day = 1;    // 1–31
  bool operator==(const UtcDate&) const = default;
};
UtcDate utc_date(std::int64_t t);

// The day number of a time in the sun time of a longitude.
std::int64_t solar_day(std::int64_t t, double lng);

// Which home candidate was home around a solar day: the place with the most
// photo days in the nearest months, looking further only when the nearer
// months hold none.
class HomeFinder {
 public:
  // Candidates in order, each with its distinct solar days; the first is
  // the fallback.
  HomeFinder(std::span<const std::pair<std::size_t, std::vector<std::int64_t>>> candidates);
  // A place index, or -1 with no candidate.
  std::int64_t at(std::int64_t day) const;

 private:
  std::map<std::int64_t, std::vector<std::pair<std::size_t, std::uint32_t>>> table_;
  std::int64_t fallback_ = -1;
  mutable std::map<std::int64_t, std::int64_t> cache_;
};

// The trip being built.
struct OpenTrip {
  std::vector<std::size_t> places;
  std::int64_t start = 0, end = 0;
  std::int64_t last_day = 0;
  std::size_t home = 0;
  std::uint64_t photos = 0;
};

// Appends the trip (or drops it when shorter than min_days); `open` is left
// empty.
void close_trip(std::optional<OpenTrip>& open, std::uint8_t ended, const std::vector<Place>& places,
                const geo::Geo& geo, std::uint64_t min_days, std::vector<Trip>& trips);

// FNV-1a, 64-bit.
std::uint64_t fnv1a64(std::string_view bytes);

}  // namespace qor_album::journey
