// The journey on a small fixture Geo (countries as 10° squares, a handful
// of cities), one case per rule, and once on the carried place data.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <sstream>

#include "qor/album/journey/journey.hpp"
#include "qor/album/offline/offline.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_album::journey {
namespace {

// Builds small photo sets, mostly around a home at (45, 10), runs them through build_journey or
// build_journey_with, and checks the places, trips, stops and arcs that come back. A fixture map
// with 10° country squares replaces the real geocoder, so a country can be read off the
// coordinates and a test adds just the cities it needs. Photo times are day and hour offsets from
// one fixed UTC start, and months are taken in UTC, so the machine's time zone plays no part. Many
// thresholds are tested by inputs on either side of them. The last tests use the bundled place
// data and check the hash and date helpers against independent answers.
struct City {
  std::string name;
  double lat, lng;
  std::int64_t pop;
  std::int32_t country;
};

// Countries are 10° squares by (floor(lat / 10), floor(lng / 10)); cities
// are found with the weights of the real geocoder, by brute force.
class FixtureGeo final : public geo::Geo {
 public:
  std::vector<geo::Country> list = {{"hh", "Homeland", "EU"}, {"fr", "France", "EU"},
                                    {"it", "Italy", "EU"},    {"de", "Germany", "EU"},
                                    {"es", "Spain", "EU"},    {"us", "United States", "NA"}};
  // The values index into list, so reordering list moves the countries. Example: (45, 40) falls in
  // square (4, 4), which holds 3, Germany. Points outside these squares have no country.
  std::map<std::pair<int, int>, std::int32_t> squares = {{{4, 1}, 0}, {{4, 2}, 1}, {{4, 3}, 2},
                                                         {{4, 4}, 3}, {{4, 5}, 4}, {{3, 1}, 0}};
  std::vector<City> cities;

  std::span<const geo::Country> countries() const override { return list; }
  std::size_t state_count() const override { return 2; }
  std::optional<std::int32_t> country_at(double lat, double lng) const override {
    // floor, not a plain cast, keeps squares 10° wide below zero: -5 belongs to square -1, while a
    // cast would put it in square 0.
    const auto it = squares.find(
        {static_cast<int>(std::floor(lat / 10)), static_cast<int>(std::floor(lng / 10))});
    if (it == squares.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::int32_t> country_near(double lat, double lng) const override {
    return country_at(lat, lng);
  }
  std::optional<std::int32_t> state_at(double, double) const override { return std::nullopt; }
  std::optional<geo::CityMatch> city_for(double lat, double lng, double km) const override {
    double best = std::numeric_limits<double>::infinity();
    std::optional<geo::CityMatch> found;
    for (std::size_t i = 0; i < cities.size(); ++i) {
      const auto& c = cities[i];
      const double d = geo::distance_km(lat, lng, c.lat, c.lng);
      // A larger population shrinks the score, so a big city can beat a nearer town. At 30 km a
      // city of 150,000 scores 30 / 1.6 = 18.75 and wins over a town of 15,000 at 20 km, which
      // scores 20. Raising small populations to 15,000 keeps the logarithm at zero or above and
      // the divisor at 1 or more.
      const double score =
          d /
          (1 + 0.6 * std::log10(static_cast<double>(std::max<std::int64_t>(c.pop, 15000)) / 15000));
      // The limit applies to the real distance, not to the weighted score. On equal scores the
      // city added first stays.
      if (d <= km && score < best) {
        best = score;
        // The match carries the city's position in cities as its identifier, so the order of
        // push_back calls decides it. A negative country stands for none.
        found = geo::CityMatch{c.name, i, c.country < 0 ? std::nullopt : std::optional(c.country)};
      }
    }
    return found;
  }
  std::optional<geo::Region> region(std::size_t) const override { return std::nullopt; }
  std::optional<geo::CityMatch> city_of(std::size_t) const override { return std::nullopt; }
  std::optional<std::string> small_town_near(double, double, double) const override {
    return std::nullopt;
  }
  std::optional<geo::KnownPlaceMatch> known_place_at(double, double) const override {
    return std::nullopt;
  }
};

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kStart = 1'704'067'200'000;  // 2024-01-01 00:00 UTC
// Length of one degree of latitude, about 111.19 km on a sphere 12,742 km across. Dividing by it
// turns kilometres into a latitude offset; it does not hold for longitude away from the equator.
constexpr double kKmPerDegree = 12742.0 / 2 * 3.141592653589793 / 180;

// Ignores its first argument, so the month depends on the time alone.
const LocalMonth kUtc = [](std::int64_t, std::int64_t t) { return utc_month(t); };

struct Photos {
  std::vector<RawPhoto> list;
  // Ids count up from 1 with the size of the list. Negative days are allowed and give times before
  // 2024.
  void at(std::int64_t day, std::int64_t hour, double lat, double lng) {
    list.push_back(
        {static_cast<std::int64_t>(list.size()) + 1, kStart + day * kDay + hour * kHour, lat, lng});
  }
  // Home at (45, 10): photos every 3 days from `from` to `to`.
  void home(std::int64_t from = 0, std::int64_t to = 90, double lat = 45, double lng = 10) {
    for (std::int64_t d = from; d <= to; d += 3) at(d, 12, lat, lng);
  }
};

FixtureGeo with_home_city() {
  FixtureGeo g;
  g.cities.push_back({"Hometown", 45, 10, 50'000, 0});
  return g;
}

// Matches the whole name, so "Rivertown" does not find "Near Rivertown". The pointer refers into
// j.places and is valid only while that Journey lives unchanged; null means no such place.
const Place* named(const Journey& j, std::string_view name) {
  for (const auto& p : j.places) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

TEST(Journey, NothingToTell) {
  const FixtureGeo geo;
  Photos p;
  // From here on, each photo breaks one rule and is otherwise acceptable, so a rule that stopped
  // working would leave a photo behind and fail the test.
  p.at(10, 12, 0.00005, -0.0001);          // at the origin: no position
  p.list.push_back({99, 0, 45, 10});       // no time
  p.list.push_back({98, kStart, 91, 10});  // past the pole
  p.list.push_back({97, kStart, std::nan(""), 10});
  p.list.push_back({96, kStart, 45, std::numeric_limits<double>::infinity()});
  p.list.push_back({95, kStart, 90.0001, 10});
  p.list.push_back({94, -kStart, 45, 10});
  const auto j = build_journey(p.list, geo, kUtc);
  EXPECT_TRUE(j.photos.empty());
  EXPECT_TRUE(j.places.empty() && j.trips.empty() && j.stops.empty() && j.arcs.empty() &&
              j.countries.empty());
  EXPECT_EQ(j.home, -1);
  EXPECT_EQ(j.continents, 0u);
  EXPECT_EQ(j.km, 0);
  // The step lists keep one slot per country or state known to the Geo even when there are no
  // photos; the slots are just empty.
  EXPECT_EQ(j.country_step, std::vector<std::optional<std::int64_t>>(geo.list.size()));
  EXPECT_EQ(j.state_step.size(), 2u);
}

TEST(Journey, PlaceKeysAndNames) {
  FixtureGeo geo;
  geo.cities.push_back({"Rivertown", 45, 10, 50'000, 0});
  Photos p;
  // This photo and the next are 60 km apart, so they share a place through their city and not
  // through their closeness to each other. Their mean latitude is 45 again, as checked below.
  p.at(1, 12, 45 + 30 / kKmPerDegree, 10);  // 30 km north of the city
  p.at(2, 12, 45 - 30 / kKmPerDegree, 10);
  p.at(3, 12, 45 + 100 / kKmPerDegree, 10);  // 100 km: near it
  p.at(4, 12, 48, 15);                       // in Homeland, no city within 160 km
  p.at(5, 12, -30, -30);                     // open sea
  const auto j = build_journey(p.list, geo, kUtc);
  ASSERT_EQ(j.places.size(), 4u);
  const auto* city = named(j, "Rivertown");
  ASSERT_NE(city, nullptr);
  EXPECT_EQ(city->photos.size(), 2u);
  EXPECT_EQ(city->city, std::optional<std::size_t>(0));
  // The expected id is "p" followed by the low 48 bits of the hash of the key "c0" as 12 hex
  // digits. Zero padding keeps the length at 13, which with the terminator fits the 16-byte
  // buffer.
  EXPECT_EQ(city->id, [] {
    char id[16];
    std::snprintf(id, sizeof id, "p%012llx",
                  static_cast<unsigned long long>(fnv1a64("c0") & 0xFFFFFFFFFFFFULL));
    return std::string(id);
  }());
  EXPECT_NEAR(city->lat, 45, 1e-9);
  ASSERT_NE(named(j, "Near Rivertown"), nullptr);
  EXPECT_EQ(named(j, "Near Rivertown")->city, std::optional<std::size_t>(0));
  ASSERT_NE(named(j, "Homeland"), nullptr);
  EXPECT_FALSE(named(j, "Homeland")->city.has_value());
  ASSERT_NE(named(j, "At sea"), nullptr);
  EXPECT_EQ(named(j, "At sea")->country, -1);
  for (const auto& place : j.places) EXPECT_EQ(place.id.size(), 13u);
}

TEST(Journey, GroupsUnderSixKilometresBecomeOne) {
  const FixtureGeo geo;
  // Rows are numbered floor(lat * 111 / 25), so this latitude, about 45.045, is where row 199
  // meets row 200.
  const double boundary = 25.0 * 200 / 111;  // a 25 km row boundary
  for (const auto& [apart, places] : {std::pair{5.9, 1u}, std::pair{6.0001, 2u}}) {
    const double half = apart / kKmPerDegree / 2;
    // Makes sure the two points lie in different rows. Otherwise they could share a place by row
    // alone and the 6 km rule would go untested.
    ASSERT_NE(std::floor((boundary - half) * 111 / 25), std::floor((boundary + half) * 111 / 25));
    Photos p;
    p.at(1, 12, boundary - half, 60);
    p.at(2, 12, boundary - half, 60);
    p.at(3, 12, boundary + half, 60);
    const auto j = build_journey(p.list, geo, kUtc);
    EXPECT_EQ(j.places.size(), places) << apart;
    if (places == 1) {
      // The merged position is the mean over photos, not over groups: two photos at boundary -
      // half and one at boundary + half sum to 3 * boundary - half.
      EXPECT_NEAR(j.places[0].lat, (3 * boundary - half) / 3, 1e-12);
      EXPECT_EQ(j.places[0].photos, (std::vector<std::size_t>{0, 1, 2}));
    }
  }
}

TEST(Journey, EqualNamesAreToldApartByFirstPhoto) {
  FixtureGeo geo;
  // The cities are listed in a different order from the dates of their photos, so numbering by
  // city index or by input order would give other names than those expected.
  for (double lng : {10, 20, 30}) geo.cities.push_back({"Springfield", 45, lng, 50'000, 0});
  Photos p;
  const std::int64_t year = 365;
  p.at(-5 * year, 12, 45, 10);  // 2019
  p.at(-9 * year, 12, 45, 20);  // 2015
  p.at(-3 * year, 12, 45, 30);  // 2021
  const auto j = build_journey(p.list, geo, kUtc);
  std::map<double, std::string> by_lng;
  // Exact doubles work as keys here because each place has one photo, so its longitude is that
  // photo's own.
  for (const auto& place : j.places) by_lng[place.lng] = place.name;
  EXPECT_EQ(by_lng[20], "Springfield");
  EXPECT_EQ(by_lng[10], "Springfield (2)");
  EXPECT_EQ(by_lng[30], "Springfield (3)");
}

TEST(Journey, VisitsSplitAtThreeDays) {
  auto geo = with_home_city();
  Photos p;
  p.home();
  // From day 103 to day 106 is a gap of 3 and starts a new visit; the gap of 2 before it does not.
  // No city is within reach, so the place is named after its country square.
  for (std::int64_t d : {101, 103, 106}) p.at(d, 12, 45, 40);
  const auto j = build_journey(p.list, geo, kUtc);
  const auto* away = named(j, "Germany");
  ASSERT_NE(away, nullptr);
  EXPECT_EQ(away->kind, PlaceKind::visit);
  ASSERT_EQ(away->visits.size(), 2u);
  EXPECT_EQ(away->visits[0].photos.size(), 2u);
  EXPECT_EQ(away->visits[1].photos.size(), 1u);
  EXPECT_EQ(away->visits[0].start, kStart + 101 * kDay + 12 * kHour);
  EXPECT_EQ(away->visits[0].end, kStart + 103 * kDay + 12 * kHour);
  EXPECT_EQ(away->days, 3u);
  const auto* home = named(j, "Hometown");
  EXPECT_EQ(home->kind, PlaceKind::home);
  EXPECT_EQ(j.home, static_cast<std::int64_t>(home->index));
}

TEST(Journey, HomeCandidatesNeedDaysOverNinetyDays) {
  for (const auto& [spread, candidate] : {std::pair{100, true}, std::pair{80, false}}) {
    auto geo = with_home_city();
    Photos p;
    p.home(0, 117);
    // Thirty photos on thirty different days, the last exactly spread days after the first: with
    // 100, k = 1 gives day 203 and k = 29 gives day 300. The number of days is equal in both
    // cases, so the spread alone decides.
    for (int k = 0; k < 30; ++k) p.at(200 + k * spread / 29, 12, 45, 40);
    const auto j = build_journey(p.list, geo, kUtc);
    const auto* other = named(j, "Germany");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->days, 30u);
    // Either home or lived proves candidacy; which of the two it becomes is not tested here.
    EXPECT_EQ(other->kind != PlaceKind::visit, candidate) << spread;
  }
  // With no candidate the place with the most days is home.
  auto geo = with_home_city();
  Photos p;
  for (int d : {1, 2, 3}) p.at(d, 12, 45, 10);
  p.at(4, 12, 45, 40);
  const auto j = build_journey(p.list, geo, kUtc);
  EXPECT_EQ(named(j, "Hometown")->kind, PlaceKind::home);
  EXPECT_EQ(named(j, "Germany")->kind, PlaceKind::visit);
}

TEST(Journey, TripLengthAndDistance) {
  struct Case {
    double km;
    std::uint64_t min_days;
    std::size_t trips;
  };
  for (const auto& c : {Case{71, 1, 1}, Case{71, 2, 1}, Case{71, 3, 0}, Case{70, 1, 0}}) {
    auto geo = with_home_city();
    Photos p;
    p.home();
    // The 0.05 km puts the points at 70.95 and 69.95 km, on either side of the 70 km limit.
    const double lat = 45 + (c.km - 0.05) / kKmPerDegree;
    p.at(61, 9, lat, 10);
    // Only 33 hours after the previous photo, yet the trip counts 2 days because calendar days are
    // counted. That is why min_days of 2 passes and 3 does not.
    p.at(62, 18, lat, 10);
    qor_album::rules::TripRules rules;
    rules.min_days = c.min_days;
    const auto j = build_journey_with(p.list, geo, kUtc, rules);
    ASSERT_EQ(j.trips.size(), c.trips) << c.km << " " << c.min_days;
    if (c.trips == 1) {
      EXPECT_EQ(j.trips[0].days, 2);
      EXPECT_EQ(j.trips[0].ended, 0);  // home photo on day 63
      EXPECT_EQ(j.trips[0].photos, 2u);
      // Trip distance includes the way back: 2 * 70.95 = 141.9 km.
      EXPECT_NEAR(j.trips[0].km, 2 * (c.km - 0.05), 0.01);
    }
  }
}

TEST(Journey, JoinGapAndComingHome) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> away;  // (day, hour)
    std::vector<std::pair<std::int64_t, std::int64_t>> at_home;
    // One code per expected trip: 0 when a photo at home ends it, 1 when the gap is too long, 3
    // when the photos run out.
    std::vector<std::uint8_t> ended;
  };
  const Case cases[] = {
      {"gap of 7 continues", {{100, 12}, {107, 12}}, {}, {3}},
      {"gap of 8 starts anew", {{100, 12}, {108, 12}}, {}, {1, 3}},
      {"a photo at home in between", {{100, 12}, {107, 12}}, {{103, 12}}, {0, 3}},
      {"away morning, home evening", {{100, 9}, {101, 9}}, {{100, 20}}, {0, 3}},
      {"home morning, away evening", {{100, 20}, {101, 9}}, {{100, 8}}, {3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto geo = with_home_city();
    Photos p;
    p.home();
    for (const auto& [d, h] : c.away) p.at(d, h, 47, 10);
    // Home photos are added after the away ones, so in some cases the input is not in time order
    // and the result depends on build_journey ordering it.
    for (const auto& [d, h] : c.at_home) p.at(d, h, 45, 10);
    const auto j = build_journey(p.list, geo, kUtc);
    std::vector<std::uint8_t> ended;
    for (const auto& t : j.trips) ended.push_back(t.ended);
    EXPECT_EQ(ended, c.ended);
  }
}

TEST(Journey, TripTitles) {
  auto geo = with_home_city();
  geo.cities.push_back({"Alpha", 46.5, 11, 20'000, 0});
  geo.cities.push_back({"Beta", 47.5, 12, 20'000, 0});
  Photos p;
  p.home(0, 150);
  // Home photos fall on every third day, so day 102 has one at the same hour as the photo in
  // Germany. Two trips in total are expected, which means that day must still count as away;
  // otherwise this trip would break in two.
  for (int k = 0; k < 4; ++k) p.at(100 + k, 12, 45, 20 + 10 * k);  // France, Italy, Germany, Spain
  p.at(110, 12, 46.5, 11);
  p.at(110, 14, 47.5, 12);
  p.at(110, 16, 47.5, 12);
  p.at(110, 18, 47.5, 12);
  const auto j = build_journey(p.list, geo, kUtc);
  ASSERT_EQ(j.trips.size(), 2u);
  // Past two countries the title names the first two and counts the rest: four countries give
  // "+2".
  EXPECT_EQ(j.trips[0].title, "France, Italy +2");
  EXPECT_EQ(j.trips[0].farthest, named(j, "Spain")->index);
  // Within the home country the title uses cities, the one with more photos first: Beta has three
  // and Alpha one, although Alpha was visited earlier.
  EXPECT_EQ(j.trips[1].title, "Beta & Alpha");
}

TEST(Journey, AMoveOfHome) {
  FixtureGeo geo = with_home_city();
  geo.cities.push_back({"Newtown", 35, 10, 50'000, 0});
  Photos p;
  p.home(0, 90);
  // Both homes have 31 days over 90 days, so the day count cannot settle which is current; the
  // later one becomes home and the earlier one lived.
  p.home(200, 290, 35, 10);
  const auto j = build_journey(p.list, geo, kUtc);
  const auto* old_home = named(j, "Hometown");
  const auto* new_home = named(j, "Newtown");
  EXPECT_EQ(old_home->kind, PlaceKind::lived);
  EXPECT_EQ(new_home->kind, PlaceKind::home);
  ASSERT_EQ(j.stops.size(), 2u);
  EXPECT_EQ(j.stops[1].title, "Moved to Newtown");
  EXPECT_EQ(j.stops[1].kind, StopKind::move);
  EXPECT_EQ(j.arcs, (std::vector<Arc>{{old_home->index, new_home->index, new_home->step, true}}));
  // Visits of a home place follow the months of its photos.
  EXPECT_EQ(old_home->visits.size(), 3u);  // January to March
}

TEST(Journey, NearPlacesJoinTheLastStop) {
  for (const auto& [km, stops] : {std::pair{139.0, 1u}, std::pair{141.0, 2u}}) {
    auto geo = with_home_city();
    Photos p;
    p.home();
    p.at(50, 12, 45 + km / kKmPerDegree, 10);
    qor_album::rules::TripRules wide;
    // Raised far above the distances used so that no trip forms and the joining of nearby places
    // into a stop is tested alone.
    wide.away_km = 500;
    const auto j = build_journey_with(p.list, geo, kUtc, wide);
    ASSERT_EQ(j.stops.size(), stops) << km;
    const auto* near = named(j, "Near Hometown");
    ASSERT_NE(near, nullptr);
    // Holds in both cases: the near place is the last entry of the first stop at 139 km and the
    // sole new entry of a second stop at 141 km.
    EXPECT_EQ(j.stops.back().places.back(), near->index);
    EXPECT_EQ(j.stops.back().reveal.back(), near->index);
    EXPECT_EQ(j.stops.back().title, "Hometown");
    EXPECT_EQ(j.reveal_order.size(), 2u);
  }
}

TEST(Journey, LongReplaysKeepOnlyRevealingStops) {
  auto geo = with_home_city();
  Photos p;
  // 150 trips to ten places, each place visited on 15 days: never a home.
  for (int k = 0; k < 150; ++k) {
    // Home on even days and away on odd days, so a home photo ends each trip before the next
    // begins. The last place lies at latitude 39.5, in the other Homeland square.
    p.at(2 * k, 8, 45, 10);
    p.at(2 * k + 1, 12, 44 - (k % 10) * 0.5, 10);
  }
  const auto j = build_journey(p.list, geo, kUtc);
  EXPECT_EQ(j.trips.size(), 150u);
  // Ten away places plus home. Later returns to known places reveal nothing and lose their stops,
  // while all 150 trips remain; the 11 stops are then linked by 10 arcs.
  ASSERT_EQ(j.stops.size(), 11u);
  for (const auto& s : j.stops) EXPECT_FALSE(s.reveal.empty());
  EXPECT_EQ(j.reveal_order.size(), 11u);
  EXPECT_EQ(j.arcs.size(), 10u);
}

TEST(Journey, NonsenseTimesAndCrowds) {
  auto geo = with_home_city();
  std::vector<RawPhoto> photos;
  const auto max = std::numeric_limits<std::int64_t>::max();
  photos.push_back({1, max, 45, 10});
  // With the photo after it, this puts two points 0.2° apart across the 180° meridian, at opposite
  // ends of the time range.
  photos.push_back({2, max - 1, 45, -179.9});
  photos.push_back({3, 1, 45, 179.9});
  photos.push_back({4, std::numeric_limits<std::int64_t>::min(), 45, 10});
  const auto j = build_journey(photos, geo, kUtc);
  // The photo with the lowest possible time is dropped for being before 1970; the largest times
  // are kept.
  EXPECT_EQ(j.photos.size(), 3u);
  // A remainder that kept the sign of a negative time could give a month outside 0 to 11.
  EXPECT_LT(utc_month(std::numeric_limits<std::int64_t>::min()).second, 12u);
  (void)utc_month(max);

  std::vector<RawPhoto> crowd(1'000'000, RawPhoto{1, kStart, 45, 10});
  // One photo per second covers about 11.6 days. All share id 1, so the full count below also
  // shows that equal ids are not merged.
  for (std::size_t i = 0; i < crowd.size(); ++i) crowd[i].t += static_cast<std::int64_t>(i) * 1000;
  const auto one = build_journey(crowd, geo, kUtc);
  ASSERT_EQ(one.places.size(), 1u);
  EXPECT_EQ(one.places[0].photos.size(), 1'000'000u);
  EXPECT_TRUE(one.trips.empty());
}

TEST(Journey, OnTheCarriedPlaceData) {
  const auto geo = offline::OfflineGeo::bundled();
  ASSERT_TRUE(geo.has_value()) << geo.error().display();
  Photos p;
  p.home(0, 120, 48.8566, 2.3522);
  p.at(60, 12, 45.764, 4.8357);
  p.at(61, 12, 45.76, 4.84);
  const auto j = build_journey(p.list, *geo, kUtc);
  const auto fr = [&] {
    // The index is looked up by code because the order of the bundled list is not assumed. If the
    // code were absent, the result would be the list's size, which is no valid index, and the
    // country checks would fail.
    const auto c = geo->countries();
    return static_cast<std::int32_t>(
        std::find_if(c.begin(), c.end(), [](auto& x) { return x.code == "fr"; }) - c.begin());
  }();
  ASSERT_NE(named(j, "Paris"), nullptr);
  ASSERT_NE(named(j, "Lyon"), nullptr);
  EXPECT_EQ(named(j, "Paris")->country, fr);
  EXPECT_EQ(named(j, "Lyon")->country, fr);
  ASSERT_EQ(j.trips.size(), 1u);
  // A trip within the home country to a single city is titled with that city alone.
  EXPECT_EQ(j.trips[0].title, "Lyon");
  EXPECT_EQ(j.countries, std::vector<std::int32_t>{fr});
  EXPECT_EQ(j.continents, 1u);
}

// Place ids are cut from this hash, so any change in its result would change ids such as the one
// for "c0".
TEST(Fnv1a64, PublishedVectors) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(UtcMonth, AgreesWithPythonDatetime) {
  std::mt19937_64 random(111);
  // About 317 years either side of 1970, which stays within the years Python's datetime can
  // represent.
  std::uniform_int_distribution<std::int64_t> t(-10'000'000'000'000LL, 10'000'000'000'000LL);
  std::vector<std::int64_t> times(10'000);
  std::ostringstream input;
  for (auto& v : times) {
    v = t(random);
    input << v << '\n';
  }
  // One millisecond before 1970 must give 31 December 1969; division that rounds toward zero would
  // give 1 January 1970. It goes into both times and input, as the answers are matched by
  // position.
  times.push_back(-1);
  input << -1 << '\n';
  qor_testkit::TempDir dir("qor-journey");
  qor_testkit::write_file(dir.path() / "times", input.str());
  // Adding a timedelta to a plain datetime avoids time zones and platform limits on negative
  // timestamps. The script subtracts 1 from the month because utc_month counts from 0.
  qor_testkit::write_file(dir.path() / "months.py",
                          "import sys, datetime\n"
                          "base = datetime.datetime(1970, 1, 1)\n"
                          "for line in open(sys.argv[1]):\n"
                          "    d = base + datetime.timedelta(milliseconds=int(line))\n"
                          "    print(d.year, d.month - 1, d.day)\n");
  const auto r = qor_testkit::run_command("python3 '" + (dir.path() / "months.py").string() +
                                          "' '" + (dir.path() / "times").string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream answers(r.out);
  for (const auto v : times) {
    std::int64_t year = 0;
    std::uint32_t month = 0, day = 0;
    // Stops at the first unreadable answer, since a short output would otherwise leave the
    // remaining times compared with wrong values.
    ASSERT_TRUE(answers >> year >> month >> day);
    EXPECT_EQ(utc_month(v), std::make_pair(year, month)) << v;
    EXPECT_EQ(utc_date(v), (UtcDate{year, month, day})) << v;
  }
}

}  // namespace
}  // namespace qor_album::journey
