// Place queries on the carried data, against the oracle's containment test
// and against GeoNames' own codes of known places.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <numbers>
#include <random>
#include <sstream>

#include "fixture.hpp"
#include "qor/album/offline/documents.hpp"

namespace qor_album::offline {
namespace {

const OfflineGeo& bundled() {
  static const auto geo = OfflineGeo::bundled();
  if (!geo) ADD_FAILURE() << geo.error().display();
  return *geo;
}

std::int32_t index_of(std::string_view code) {
  const auto countries = bundled().countries();
  for (std::size_t i = 0; i < countries.size(); ++i) {
    if (countries[i].code == code) return static_cast<std::int32_t>(i);
  }
  ADD_FAILURE() << "no country " << code;
  return -1;
}

std::optional<std::string> state_name(std::optional<std::int32_t> s) {
  if (!s) return std::nullopt;
  return std::string(bundled().state_names()[static_cast<std::size_t>(*s)]);
}

// Every ring vertex of the decoded outlines, in degrees.
std::vector<Point> outline_vertices() {
  std::vector<Point> out;
  for (const auto& [name, object] :
       {std::pair{"outlines.json", "countries"}, std::pair{"us-states.json", "states"}}) {
    auto topology = parse_topology(
        name, qor_testkit::read_file(std::filesystem::path(testing::places_dir()) / name));
    auto list = shapes(*topology, object);
    for (const auto& s : *list) {
      for (const auto& p : s.polygons) {
        for (const auto& r : p) out.insert(out.end(), r.begin(), r.end());
      }
    }
  }
  return out;
}

// Uniform on the sphere, next to outline vertices, next to ±180° and next
// to the poles, a quarter each.
std::vector<std::pair<double, double>> differential_points(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0, 1);
  const auto vertices = outline_vertices();
  std::vector<std::pair<double, double>> points;
  points.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double side = unit(random) < 0.5 ? -1 : 1;
    switch (i % 4) {
      case 0:
        points.emplace_back(std::asin(2 * unit(random) - 1) * 180 / std::numbers::pi,
                            360 * unit(random) - 180);
        break;
      case 1: {
        const auto& v =
            vertices[static_cast<std::size_t>(unit(random) * static_cast<double>(vertices.size()))];
        points.emplace_back(v[1] + side * 1e-7, v[0] + (unit(random) < 0.5 ? -1e-7 : 1e-7));
        break;
      }
      case 2:
        points.emplace_back(180 * unit(random) - 90, side * (180 - 0.01 * unit(random)));
        break;
      default: points.emplace_back(side * (89.9 + 0.1 * unit(random)), 360 * unit(random) - 180);
    }
  }
  return points;
}

TEST(BundledQueries, CountryAndStateAgreeWithTheOracle) {
  // PLACES_DIFFERENTIAL_POINTS sets a larger run by hand.
  std::size_t n = 200'000;
  if (const char* e = std::getenv("PLACES_DIFFERENTIAL_POINTS")) n = std::strtoull(e, nullptr, 10);
  const auto points = differential_points(n, 110);
  std::ostringstream input;
  input.precision(17);
  for (const auto& [lat, lng] : points) input << lat << ' ' << lng << '\n';
  QOR_ORACLE_OR_SKIP(theirs, "places '" + testing::places_dir() + "'", input.str());
  std::istringstream answers(theirs);
  const auto& geo = bundled();
  std::size_t differ = 0;
  for (const auto& [lat, lng] : points) {
    int country = 0, state = 0;
    ASSERT_TRUE(answers >> country >> state);
    const auto at = geo.country_at(lat, lng);
    const auto st = geo.state_at(lat, lng);
    if (at.value_or(-1) != country || st.value_or(-1) != state) {
      ++differ;
      ADD_FAILURE() << std::setprecision(17) << lat << " " << lng << ": ours " << at.value_or(-1)
                    << " " << st.value_or(-1) << ", oracle " << country << " " << state;
    }
    if (at) {
      EXPECT_EQ(geo.country_near(lat, lng), at);
    }
  }
  RecordProperty("differ", static_cast<int>(differ));
}

TEST(BundledQueries, CapitalsLieInTheirCountries) {
  QOR_ORACLE_OR_SKIP(capitals, "capitals", "");
  const auto& geo = bundled();
  std::istringstream lines(capitals);
  double lat = 0, lng = 0;
  std::string code;
  int listed = 0, found = 0;
  std::string misses;
  while (lines >> lat >> lng >> code) {
    const auto countries = geo.countries();
    if (std::none_of(countries.begin(), countries.end(),
                     [&](const auto& c) { return c.code == code; }))
      continue;
    ++listed;
    auto answer = geo.country_at(lat, lng);
    if (!answer) answer = geo.country_near(lat, lng);
    if (answer == index_of(code)) {
      ++found;
    } else {
      misses +=
          " " + code + (answer ? "→" + countries[static_cast<std::size_t>(*answer)].code : "→none");
    }
  }
  RecordProperty("capital_misses", misses);
  std::printf("capitals: %d of %d;%s\n", found, listed, misses.c_str());
  EXPECT_GT(listed, 200);
  // 211 of 230 with this data: capitals on small islands whose 0.9° cells
  // hold no land centre (bb, ki, mh, nc, nr, pn, sx, tc), capitals just off
  // the simplified coast whose nearest land cell is a neighbour's (dk→se,
  // gm→sn, vc→gd, mf→sx, cw→ve, bh→sa, gq→cm, mo→cn), enclaves (va, mc→it)
  // and Puerto Rico, a US state cell (pr→us).
  EXPECT_GE(found * 100, listed * 91) << misses;
}

TEST(BundledQueries, UsCitiesLieInTheirStates) {
  QOR_ORACLE_OR_SKIP(cities, "us-cities", "");
  std::istringstream lines(cities);
  std::string line;
  int all = 0, found = 0;
  std::string misses;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string lat, lng, state;
    std::getline(fields, lat, '\t');
    std::getline(fields, lng, '\t');
    std::getline(fields, state);
    ++all;
    const auto ours = state_name(bundled().state_at(std::stod(lat), std::stod(lng)));
    if (ours == state) {
      ++found;
    } else {
      misses += " " + lat + "," + lng + " " + state + "→" + ours.value_or("none") + ";";
    }
  }
  std::printf("US cities: %d of %d;%s\n", found, all, misses.c_str());
  EXPECT_GT(all, 3000);
  EXPECT_GE(found * 1000, all * 995) << misses;
}

TEST(BundledQueries, CoastsMeridianPolesAndOpenSea) {
  const auto& geo = bundled();
  const std::int32_t us = geo.us_index();
  struct Off {
    double lat, lng;
    std::int32_t near;
  };
  // About 20 km out to sea from Lisbon, Cape Town and San Francisco.
  for (const auto& o : {Off{38.62, -9.55, index_of("pt")}, Off{-33.92, 18.2, index_of("za")},
                        Off{37.77, -122.75, us}}) {
    EXPECT_FALSE(geo.country_at(o.lat, o.lng)) << o.lat << " " << o.lng;
    EXPECT_EQ(geo.country_near(o.lat, o.lng), o.near) << o.lat << " " << o.lng;
  }

  EXPECT_EQ(geo.country_at(-16.8, -179.97), index_of("fj"));  // Taveuni
  EXPECT_EQ(geo.country_at(52.9, 172.9), us);                 // Attu
  EXPECT_EQ(state_name(geo.state_at(52.9, 172.9)), "Alaska");
  // The boxes across 180° are found from both sides.
  EXPECT_EQ(geo.country_at(-16.6, 179.3), index_of("fj"));  // Vanua Levu
  EXPECT_EQ(geo.country_at(66.0, 175.0), index_of("ru"));
  EXPECT_EQ(geo.country_at(66.0, -172.0), index_of("ru"));

  EXPECT_FALSE(geo.country_at(90, 0));
  EXPECT_FALSE(geo.country_near(90, 0));
  EXPECT_FALSE(geo.country_at(0, -150));
  EXPECT_FALSE(geo.country_near(0, -150));
  EXPECT_FALSE(geo.country_at(10, 180));
  EXPECT_FALSE(geo.country_near(10, 180));
  // At 180° itself country_at finds no bucket, yet the grid still answers.
  EXPECT_FALSE(geo.country_at(-16.8, 180));
  EXPECT_EQ(geo.country_near(-16.8, 180), index_of("fj"));
  EXPECT_EQ(geo.country_at(-89.5, 0), index_of("aq"));
  // Just west of -180° no bucket is looked at, though Russia's box and
  // outline would hold the point once its longitude wrapped.
  EXPECT_FALSE(geo.country_at(70.99, -180.0000001));
  EXPECT_EQ(geo.country_at(70.99, -179.9), index_of("ru"));
}

TEST(BundledQueries, NamesOfPlaces) {
  const auto& geo = bundled();
  const auto paris = geo.city_for(48.8566, 2.3522, 45);
  ASSERT_TRUE(paris.has_value());
  EXPECT_EQ(paris->name, "Paris");
  EXPECT_EQ(paris->country, index_of("fr"));
  EXPECT_EQ(geo.region(paris->index)->name, "Île-de-France");
  EXPECT_EQ(geo.known_place_at(36.4, 25.43)->name, "Santorini");
  EXPECT_TRUE(geo.small_town_near(48.8566, 2.3522, 30).has_value());
}

// city_for against every city of the data with distance_km itself, at
// random positions (most far from a city, some beside one) and radii: the
// same city, or none, everywhere.
TEST(BundledQueries, CityForIsTheBestOfAllCities) {
  const auto& geo = bundled();
  const auto& cities = geo.cities();
  std::mt19937_64 random(45'160);
  std::uniform_real_distribution<double> lat_of(-70, 75), lng_of(-180, 180), unit(0, 1);
  std::uniform_int_distribution<std::size_t> city_of(0, cities.lat.size() - 1);
  int found = 0;
  for (int round = 0; round < 300; ++round) {
    double lat = lat_of(random), lng = lng_of(random);
    if (round % 2 == 0) {
      const auto c = city_of(random);
      lat = static_cast<double>(cities.lat[c]) / 1000.0 + unit(random) - 0.5;
      lng = static_cast<double>(cities.lng[c]) / 1000.0 + unit(random) - 0.5;
    }
    for (const double radius : {0.0, 6.0, 45.0, 160.0, 400.0}) {
      double best = std::numeric_limits<double>::infinity();
      std::optional<std::size_t> expected;
      for (std::size_t i = 0; i < cities.lat.size(); ++i) {
        const double d = geo::distance_km(lat, lng, static_cast<double>(cities.lat[i]) / 1000.0,
                                          static_cast<double>(cities.lng[i]) / 1000.0);
        if (d > radius) continue;
        const double pop = static_cast<double>(std::max<std::int64_t>(cities.pop[i], 15000));
        const double score = d / (1 + 0.6 * std::log10(pop / 15000));
        if (score < best) {
          best = score;
          expected = i;
        }
      }
      const auto got = geo.city_for(lat, lng, radius);
      ASSERT_EQ(got.has_value(), expected.has_value()) << lat << " " << lng << " " << radius;
      if (got) {
        EXPECT_EQ(got->index, *expected) << lat << " " << lng << " " << radius;
        ++found;
      }
    }
  }
  EXPECT_GT(found, 300);
}

}  // namespace
}  // namespace qor_album::offline
