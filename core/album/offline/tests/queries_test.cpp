// The place queries on small fixtures: every weight, window and tie-break
// that decides which name an album or trip gets, and positions and radii
// that a page or phone could send.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <sstream>

#include "fixture.hpp"

namespace qor_album::offline {
namespace {

using testing::Docs;
using testing::json;

// Kilometres along the equator as a longitude in thousandths of a degree.
std::int64_t east_of_zero(double km) {
  return std::llround(km / 6371 * 180 / std::numbers::pi * 1000);
}

OfflineGeo load(const Docs& d) {
  auto geo = d.load();
  EXPECT_TRUE(geo.has_value()) << geo.error().display();
  return std::move(geo).value();
}

Docs with_cities(std::vector<std::string> names, std::vector<std::int64_t> lat,
                 std::vector<std::int64_t> lng, std::vector<std::int64_t> pop,
                 std::vector<std::string> towns) {
  Docs d;
  d.cities = {{"names", names},
              {"lat", lat},
              {"lng", lng},
              {"country", std::vector<std::int32_t>(names.size(), 0)},
              {"pop", pop}};
  d.admin1["towns"] = towns;
  return d;
}

TEST(PlaceQueries, CityForWeighsSizeAgainstDistance) {
  const auto big = east_of_zero(22);
  const auto small = -east_of_zero(10.1);
  const auto geo =
      load(with_cities({"Big", "Small"}, {0, 0}, {big, small}, {1'500'000, 15'000}, {"", ""}));
  ASSERT_NEAR(geo::distance_km(0, 0, 0, big / 1000.0), 22, 0.03);
  const auto found = geo.city_for(0, 0, 45);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (geo::CityMatch{"Big", 0, 0}));
  // Inside 20 km only the small one is near enough.
  EXPECT_EQ(geo.city_for(0, 0, 20)->name, "Small");
  // Radius 0 finds only a city at distance 0.
  EXPECT_FALSE(geo.city_for(0, 0, 0).has_value());
  EXPECT_EQ(geo.city_for(0, big / 1000.0, 0)->name, "Big");
  // An equal score keeps the first city met.
  const auto twins =
      load(with_cities({"West", "East"}, {0, 0}, {-100, 100}, {20'000, 20'000}, {"", ""}));
  EXPECT_EQ(twins.city_for(0, 0, 50)->name, "West");
}

TEST(PlaceQueries, CityOfFindsTheLargerCityAround) {
  const auto five_km = east_of_zero(5);
  Docs d = with_cities({"Metro", "Suburb", "Faraway"}, {0, 0, 0}, {0, five_km, east_of_zero(5.7)},
                       {2'000'000, 10'000, 10'000}, {"AA.01", "", "AA.01"});
  auto geo = load(d);
  EXPECT_EQ(geo.city_of(1), (geo::CityMatch{"Metro", 0, 0}));
  // 5.7 km is past Metro's own radius, 4 × √2 km.
  EXPECT_FALSE(geo.city_of(2).has_value());
  EXPECT_FALSE(geo.city_of(0).has_value());
  EXPECT_FALSE(geo.city_of(3).has_value());
  EXPECT_FALSE(geo.city_of(std::numeric_limits<std::size_t>::max()).has_value());

  // Another country, or a city not three times larger, does not take it.
  d.cities["country"] = json::array({1, 0, 0});
  EXPECT_FALSE(load(d).city_of(1).has_value());
  d.cities["country"] = json::array({0, 0, 0});
  d.cities["pop"] = json::array({29'999, 10'000, 10'000});
  EXPECT_FALSE(load(d).city_of(1).has_value());
  // Cities without a country only match each other.
  d.cities["pop"] = json::array({2'000'000, 10'000, 10'000});
  d.cities["country"] = json::array({-1, -1, 0});
  EXPECT_EQ(load(d).city_of(1), (geo::CityMatch{"Metro", 0, std::nullopt}));
}

TEST(PlaceQueries, RegionsOfCities) {
  const auto geo = load(Docs{});
  EXPECT_EQ(geo.region(0), (geo::Region{"AA.01", "One"}));
  EXPECT_FALSE(geo.region(1).has_value());  // no division
  EXPECT_FALSE(geo.region(2).has_value());  // the city count
  Docs d;
  d.admin1["towns"] = json::array({"AA.02", ""});  // a code without a name
  EXPECT_FALSE(load(d).region(0).has_value());
}

TEST(PlaceQueries, SmallTownAtEqualDistanceIsTheFirstListed) {
  for (const auto& [names, expected] :
       {std::pair{std::vector<std::string>{"East", "West"}, "East"},
        std::pair{std::vector<std::string>{"West", "East"}, "West"}}) {
    Docs d;
    const std::int64_t first = names[0] == "East" ? 50 : -50;
    d.towns = {{"names", names}, {"lat", {0, 0}}, {"lng", {first, -first}}};
    const auto geo = load(d);
    EXPECT_EQ(geo.small_town_near(0, 0, 10), expected);
    EXPECT_EQ(geo.small_town_near(0, 0.04, 10), "East");
    EXPECT_FALSE(geo.small_town_near(0, 0, 5).has_value());
  }
}

TEST(PlaceQueries, KnownPlacesByFractionOfTheirRadius) {
  Docs d;
  d.known = {{"names", {"Phuket", "Wide", "Same"}},
             {"lat", {7950, 7950, 7950}},
             {"lng", {98370, 98370, 98370}},
             {"km", {22, 100, 22}}};
  const double per_km = 180 / std::numbers::pi / 6371;
  const auto geo = load(d);
  const auto at11 = geo.known_place_at(7.95 + 11 * per_km, 98.37);
  ASSERT_TRUE(at11.has_value());
  EXPECT_EQ(at11->name, "Wide");  // 0.11 of its radius beats 0.5
  d.known = {{"names", {"Phuket", "Same"}},
             {"lat", {7950, 7950}},
             {"lng", {98370, 98370}},
             {"km", {22, 22}}};
  const auto two = load(d);
  const auto half = two.known_place_at(7.95 + 11 * per_km, 98.37);
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->name, "Phuket");  // the earlier place wins a tie
  EXPECT_NEAR(half->fraction, 0.5, 1e-9);
  EXPECT_FALSE(two.known_place_at(7.95 + 23 * per_km, 98.37).has_value());
}

Polygon square(double lo, double hi, bool clockwise) {
  Ring r = {{lo, lo}, {lo, hi}, {hi, hi}, {hi, lo}, {lo, lo}};
  if (!clockwise) std::reverse(r.begin(), r.end());
  return {r};
}

TEST(PlaceQueries, HolesAndOrientation) {
  Polygon holed = square(0, 10, true);
  holed.push_back(square(4, 6, false)[0]);
  const Part part(holed, {0, 0, 10, 10}, 0);
  EXPECT_TRUE(part.contains(2, 2));
  EXPECT_FALSE(part.contains(5, 5));
  EXPECT_FALSE(part.contains(-20, 50));

  const Part rest(square(0, 10, false), {-180, -90, 180, 90}, 0);
  EXPECT_FALSE(rest.contains(5, 5));
  EXPECT_TRUE(rest.contains(-40, 100));
  EXPECT_TRUE(rest.contains(89.9, 0));
  EXPECT_TRUE(rest.contains(-90, 0));
}

TEST(PlaceQueries, TheFixtureCountryGridAndStates) {
  const auto geo = load(Docs{});
  EXPECT_EQ(geo.country_at(5, 5), 0);
  EXPECT_EQ(geo.state_at(5, 5), 0);
  EXPECT_FALSE(geo.country_at(-5, 5).has_value());
  EXPECT_FALSE(geo.state_at(-5, 5).has_value());
  // Two bands of two 180° cells, centres at ±45° latitude and ±90°
  // longitude: south "aa" twice, north-west the second country, north-east
  // a state cell, which answers the United States.
  EXPECT_EQ(geo.country_near(-44.5, -90.5), 0);
  EXPECT_EQ(geo.country_near(-45.5, 91), 0);
  EXPECT_EQ(geo.country_near(44.5, -89), 1);
  EXPECT_EQ(geo.country_near(45.5, 90), 1);
  EXPECT_EQ(geo.country_near(5, 5), 0);                // country_at answers first
  EXPECT_FALSE(geo.country_near(-60, 0).has_value());  // 150 km from no cell centre
}

// What a page or a phone could send: none from every operation, and no
// out-of-range conversion on the way (the sanitizers watch).
TEST(PlaceQueries, NonsensePositionsAndRadiiAnswerNone) {
  Docs d;
  d.known["km"] = json::array({1e6});
  const auto geo = load(d);
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::pair<double, double> positions[] = {{nan, 5},         {5, nan},   {inf, 5},
                                                 {5, -inf},        {1e300, 5}, {5, 1e300},
                                                 {-1e300, -1e300}, {90.5, 5},  {5, 361}};
  for (const auto& [lat, lng] : positions) {
    SCOPED_TRACE(std::to_string(lat) + " " + std::to_string(lng));
    EXPECT_FALSE(geo.country_at(lat, lng));
    EXPECT_FALSE(geo.country_near(lat, lng));
    EXPECT_FALSE(geo.state_at(lat, lng));
    EXPECT_FALSE(geo.city_for(lat, lng, 100));
    EXPECT_FALSE(geo.small_town_near(lat, lng, 100));
    EXPECT_FALSE(geo.known_place_at(lat, lng));
  }
  for (const double km : {-1.0, -1e-300, nan, inf, -inf}) {
    EXPECT_FALSE(geo.city_for(5, 5, km));
    EXPECT_FALSE(geo.small_town_near(5, 5, km));
  }
  EXPECT_TRUE(geo.city_for(5, 5, 1e300));
}

TEST(PlaceQueries, AHugeRadiusVisitsTheWorldOnce) {
  // Cities everywhere, one per band and a few columns; the answer of a huge
  // radius is the best score over all of them.
  std::vector<std::string> names;
  std::vector<std::int64_t> lat, lng, pop;
  std::vector<std::string> towns;
  for (int b = -90; b <= 90; b += 7) {
    for (int c = -180; c < 180; c += 45) {
      names.push_back(std::to_string(b) + "/" + std::to_string(c));
      lat.push_back(b * 1000 + 300);
      lng.push_back(c * 1000 + 700);
      pop.push_back(15'000 + (b + 90) * 997 + (c + 180) * 31);
      towns.push_back("");
    }
  }
  lat.back() = 90'000;
  Docs d = with_cities(names, lat, lng, pop, towns);
  d.towns = {{"names", names}, {"lat", lat}, {"lng", lng}};
  const auto geo = load(d);
  for (const auto& [qlat, qlng] :
       {std::pair{12.3, 45.6}, std::pair{-89.9, -179.9}, std::pair{89.99, 10.0}}) {
    double best = std::numeric_limits<double>::infinity();
    double nearest = best;
    std::size_t best_i = 0, nearest_i = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // The window's bands end at 89: a place at the pole is never met.
      if (lat[i] >= 90'000) continue;
      const double dist = geo::distance_km(qlat, qlng, lat[i] / 1000.0, lng[i] / 1000.0);
      const double score = dist / (1 + 0.6 * std::log10(static_cast<double>(pop[i]) / 15000));
      if (score < best) best = score, best_i = i;
      if (dist < nearest) nearest = dist, nearest_i = i;
    }
    for (const double km : {1e5, 1e9, 1e300}) {
      EXPECT_EQ(geo.city_for(qlat, qlng, km)->index, best_i);
      EXPECT_EQ(geo.small_town_near(qlat, qlng, km), names[nearest_i]);
    }
  }
}

TEST(PlaceQueries, AdderKeepsWhatPlainSumsLose) {
  const std::vector<std::vector<double>> sums = {
      {1e16, 1, -1e16},      {1e100, 1, -1e100, 1e-100},        {0.1, 0.2, 0.3, -0.6},
      {1, 1e-16, 1e-16, -1}, {3, -1e-16, 1e308, -1e308, 2e-16}, {1e16, 1.5, -1e16, 0.25, 1e-30},
  };
  std::ostringstream input;
  input.precision(17);
  for (const auto& s : sums) {
    for (double x : s) input << x << ' ';
    input << '\n';
  }
  QOR_ORACLE_OR_SKIP(theirs, "sum", input.str());
  std::istringstream answers(theirs);
  for (const auto& s : sums) {
    Adder adder;
    for (double x : s) adder.add(x);
    double expected = 0;
    ASSERT_TRUE(answers >> expected);
    EXPECT_EQ(adder.value(), expected) << input.str();
  }
  Adder one;
  one.add(1e16);
  one.add(1);
  one.add(-1e16);
  EXPECT_EQ(one.value(), 1);
  EXPECT_EQ(Adder{}.value(), 0);
}

}  // namespace
}  // namespace qor_album::offline
