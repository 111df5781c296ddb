// The place data the program carries: its figures and invariants as loaded,
// and its decoding checked against the tools that made it.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <set>
#include <sstream>

#include "fixture.hpp"
#include "qor/album/offline/documents.hpp"

namespace qor_album::offline {
namespace bundled_test {
namespace {

using testing::json;

// Checks the place data loaded by the program against the documents on disk and against an outside
// oracle. The figure tests share one copy, loaded on first use by a function static, and parse the
// raw documents again to compare counts and links between lists. The decoding tests turn
// topologies into shapes and compare rings and boxes with the oracle's answers, and the last test
// does the same for random distances. Tests that ask the oracle skip when it gives no answer.
const OfflineGeo& bundled() {
  static const auto geo = OfflineGeo::bundled();
  if (!geo) ADD_FAILURE() << geo.error().display();
  return *geo;
}

std::string document(const char* name) {
  return qor_testkit::read_file(std::filesystem::path(testing::places_dir()) / name);
}

// Every engine of a process asks for the places; they are read once.
TEST(BundledPlaces, TheSharedCopyIsReadOnceAndHoldsTheSame) {
  const auto first = OfflineGeo::bundled_shared();
  ASSERT_TRUE(first.has_value()) << first.error().display();
  const auto again = OfflineGeo::bundled_shared();
  ASSERT_TRUE(again.has_value());
  // Equal pointers show that the second request got the same object, which equal contents alone
  // would not.
  EXPECT_EQ(first->get(), again->get());
  EXPECT_EQ((*first)->countries().size(), bundled().countries().size());
  EXPECT_EQ((*first)->state_count(), bundled().state_count());
}

TEST(BundledPlaces, CountriesStatesAndGrid) {
  const auto& geo = bundled();
  const auto countries = geo.countries();
  ASSERT_EQ(countries.size(), 236u);
  EXPECT_EQ(countries[0], (geo::Country{"zw", "Zimbabwe", "AF"}));
  EXPECT_EQ(countries[1], (geo::Country{"zm", "Zambia", "AF"}));
  std::set<std::string> codes;
  for (const auto& c : countries) {
    // insert reports false for a code already present. A repeated code would load without an
    // error, its outlines going to the later entry, so uniqueness has to be checked here.
    EXPECT_TRUE(codes.insert(c.code).second) << c.code;
    EXPECT_TRUE(
        std::set<std::string>({"AF", "AN", "AS", "EU", "NA", "OC", "SA"}).contains(c.continent));
  }
  EXPECT_EQ(geo.us_index(), 16);
  EXPECT_EQ(countries[16].name, "United States");

  ASSERT_EQ(geo.state_count(), 56u);
  const auto states = geo.state_names();
  EXPECT_EQ(states[0], "Alabama");
  EXPECT_EQ(states[1], "Alaska");
  EXPECT_EQ(states[2], "Arizona");
  for (const char* s : {"Puerto Rico", "Guam", "United States Virgin Islands"}) {
    EXPECT_NE(std::find(states.begin(), states.end(), s), states.end()) << s;
  }

  const auto rows = geo.rows();
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front(), 3u);
  EXPECT_EQ(rows[99], 400u);
  EXPECT_EQ(rows.back(), 3u);
  // The row lengths add up to the number of grid cells, the same total that the run counts must
  // reach below.
  EXPECT_EQ(std::accumulate(rows.begin(), rows.end(), 0u), 50'930u);

  auto world = parse_world(document("world.json"));
  ASSERT_TRUE(world.has_value());
  ASSERT_GE(world->runs.size(), 2u);
  EXPECT_EQ(world->runs[0], 236u);
  EXPECT_EQ(world->runs[1], 113u);
  EXPECT_EQ(world->runs.size() % 2, 0u);
  std::uint64_t total = 0;
  // Runs alternate value and count, so the counts sit at odd indexes: the first pair puts 236 into
  // 113 cells. The loader cuts surplus runs and leaves a shortfall as sea without complaint, so
  // this sum is what shows that the runs fill the grid exactly.
  for (std::size_t i = 1; i < world->runs.size(); i += 2) total += world->runs[i];
  EXPECT_EQ(total, 50'930u);
  // The source data's own count; a different snapshot of the outlines would
  // change it, which the generator prints.
  RecordProperty("run_pairs", static_cast<int>(world->runs.size() / 2));
  EXPECT_EQ(world->runs.size() / 2, 3214u);
}

TEST(BundledPlaces, BoxesCitiesAndDivisions) {
  const auto& geo = bundled();
  auto bounds = parse_bounds(document("bounds.json"));
  ASSERT_TRUE(bounds.has_value());
  EXPECT_EQ(bounds->countries.size(), 1616u);
  EXPECT_EQ(bounds->states.size(), 305u);
  // Surplus boxes are accepted on loading, so equal counts of boxes and parts are needed to show
  // that none is left over.
  EXPECT_EQ(geo.country_parts().size(), 1616u);
  EXPECT_EQ(geo.state_parts().size(), 305u);
  // A box is west, south, east, north. West greater than east means that it crosses the 180°
  // meridian, as a box from 170 to -170 does.
  EXPECT_EQ(std::count_if(bounds->countries.begin(), bounds->countries.end(),
                          [](const Box& b) { return b[0] > b[2]; }),
            2);

  const auto& cities = geo.cities();
  auto admin1 = parse_admin1(document("admin1.json"));
  ASSERT_TRUE(admin1.has_value());
  // Towns and cities are parallel lists joined by index, so the loop below needs equal lengths.
  ASSERT_EQ(admin1->towns.size(), cities.names.size());
  for (std::size_t i = 0; i < admin1->towns.size(); ++i) {
    const auto& code = admin1->towns[i];
    if (code.empty()) {
      EXPECT_FALSE(geo.region(i).has_value());
      continue;
    }
    // region() answers none for a code without a name, so a dangling code would otherwise just
    // look like a city with no division. Stopping here also keeps at() below from throwing.
    ASSERT_TRUE(admin1->regions.contains(code)) << code;
    EXPECT_EQ(geo.region(i), (geo::Region{code, admin1->regions.at(code)}));
  }
  EXPECT_GT(geo.small_towns().names.size(), 100'000u);
  EXPECT_EQ(geo.known_places().names.size(), 53u);
  EXPECT_EQ(geo.known_places().names[0], "Phuket");
}

// The documents end as the loader's readers expect: one line each, the
// first six with a newline.
TEST(BundledPlaces, DocumentsAreOneLineEach) {
  const char* with_newline[] = {"world.json",     "cities.json", "outlines.json",
                                "us-states.json", "bounds.json", "admin1.json"};
  for (const char* name : with_newline) {
    const auto text = document(name);
    // One newline in total, together with the ending checked next, means that the newline is the
    // last character.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << name;
    EXPECT_TRUE(text.ends_with("}\n")) << name;
  }
  for (const char* name : {"small-towns.json", "known-places.json"}) {
    const auto text = document(name);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 0) << name;
  }
}

// The oracle's list holds an id and its polygons per shape, then rings, then points of two
// numbers. Sizes are asserted before indexing at each level, and the largest coordinate difference
// is kept so that one check at the end covers them all.
void expect_rings_equal(const std::vector<Shape>& ours, const json& theirs) {
  ASSERT_EQ(ours.size(), theirs.size());
  double worst = 0;
  for (std::size_t g = 0; g < ours.size(); ++g) {
    EXPECT_EQ(ours[g].id, theirs[g][0]);
    const auto& polygons = theirs[g][1];
    ASSERT_EQ(ours[g].polygons.size(), polygons.size());
    for (std::size_t p = 0; p < polygons.size(); ++p) {
      ASSERT_EQ(ours[g].polygons[p].size(), polygons[p].size());
      for (std::size_t r = 0; r < polygons[p].size(); ++r) {
        const auto& ring = ours[g].polygons[p][r];
        ASSERT_EQ(ring.size(), polygons[p][r].size());
        for (std::size_t i = 0; i < ring.size(); ++i) {
          for (std::size_t k = 0; k < 2; ++k) {
            worst = std::max(worst, std::abs(ring[i][k] - polygons[p][r][i][k].get<double>()));
          }
        }
      }
    }
  }
  EXPECT_LE(worst, 1e-12);
}

TEST(BundledPlaces, OutlinesDecodeAsTopojsonClientDoes) {
  for (const auto& [name, object] :
       {std::pair{"outlines.json", "countries"}, std::pair{"us-states.json", "states"}}) {
    SCOPED_TRACE(name);
    const auto path = std::filesystem::path(testing::places_dir()) / name;
    // The oracle reads the file named in its arguments, so its input is empty. The quotes keep a
    // path with spaces whole in the shell command.
    QOR_ORACLE_OR_SKIP(theirs, "rings '" + path.string() + "' " + object, "");
    auto topology = parse_topology(name, qor_testkit::read_file(path));
    ASSERT_TRUE(topology.has_value());
    auto ours = shapes(*topology, object);
    ASSERT_TRUE(ours.has_value());
    expect_rings_equal(*ours, json::parse(theirs));
  }
}

TEST(BundledPlaces, BoxesAreD3BoundsOfTheDecodedPolygonsInOrder) {
  auto bounds = parse_bounds(document("bounds.json"));
  ASSERT_TRUE(bounds.has_value());
  for (const auto& [name, object] :
       {std::pair{"outlines.json", "countries"}, std::pair{"us-states.json", "states"}}) {
    SCOPED_TRACE(name);
    auto topology = parse_topology(name, document(name));
    ASSERT_TRUE(topology.has_value());
    auto ours = shapes(*topology, object);
    ASSERT_TRUE(ours.has_value());
    json polygons = json::array();
    for (const auto& s : *ours) {
      // Boxes carry no id, so position is their one link to a polygon. Flattening shape by shape,
      // polygon by polygon, gives the order in which the boxes must be listed.
      for (const auto& p : s.polygons) polygons.push_back(p);
    }
    QOR_ORACLE_OR_SKIP(theirs, "bounds", polygons.dump());
    const auto boxes = json::parse(theirs).get<std::vector<Box>>();
    // The comparison is exact, because dump writes doubles so that they read back unchanged. The
    // std::string makes this a comparison of text and not of pointers.
    EXPECT_EQ(boxes, std::string(object) == "countries" ? bounds->countries : bounds->states);
  }
}

TEST(Distance, EdgesOfTheHaversine) {
  EXPECT_EQ(geo::distance_km(48.85, 2.35, 48.85, 2.35), 0);
  // asin is ill-conditioned next to 1: antipodes agree to a metre.
  EXPECT_NEAR(geo::distance_km(10, 20, -10, -160), 20015.0868, 1e-3);
  // 12742 is twice the radius of 6371 km, so this is 6371 × π, about 20015.0868 km, half a great
  // circle.
  EXPECT_NEAR(geo::distance_km(0, 0, 0, 180), 12742 * M_PI / 2, 1e-9);
  // Nearly antipodal: the clamp keeps asin's argument at 1 at most.
  EXPECT_FALSE(std::isnan(geo::distance_km(45, 45, -45, -135 + 1e-13)));
  for (double lng : {-170.0, 0.0, 35.5, 179.0}) {
    // A whole turn added to one longitude must not change the distance. The next check moves the
    // two ends in opposite directions, so their difference changes by 720°.
    EXPECT_NEAR(geo::distance_km(12, lng, -33, 80), geo::distance_km(12, lng + 360, -33, 80), 1e-9);
    EXPECT_NEAR(geo::distance_km(12, lng, -33, 80), geo::distance_km(12, lng - 360, -33, 80 + 360),
                1e-9);
  }
}

TEST(Distance, AgreesWithD3GeoDistance) {
  std::mt19937_64 random(109);
  std::uniform_real_distribution<double> lat(-90, 90);
  std::uniform_real_distribution<double> lng(-180, 180);
  std::vector<std::array<double, 4>> pairs;
  std::ostringstream input;
  // Seventeen significant digits bring a double back unchanged, so both sides measure the same
  // points.
  input.precision(17);
  for (int i = 0; i < 10'000; ++i) {
    pairs.push_back({lat(random), lng(random), lat(random), lng(random)});
    for (double v : pairs.back()) input << v << ' ';
    input << '\n';
  }
  QOR_ORACLE_OR_SKIP(theirs, "distance", input.str());
  std::istringstream answers(theirs);
  double worst = 0;
  for (const auto& p : pairs) {
    double d = 0;
    // A missing or unreadable answer ends the test here and is not compared as a distance of 0.
    ASSERT_TRUE(answers >> d);
    worst = std::max(worst, std::abs(geo::distance_km(p[0], p[1], p[2], p[3]) - d));
  }
  EXPECT_LE(worst, 0.001);
}

}  // namespace
}  // namespace bundled_test
}  // namespace qor_album::offline
