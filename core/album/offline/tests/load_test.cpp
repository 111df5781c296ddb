// Loading the place documents: what is refused (one fixture table, each
// fault alone on the tiny documents), and how what loads is put together.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "qor/album/offline/documents.hpp"

namespace qor_album::offline {
namespace {

using testing::Docs;
using testing::json;

// Bends a small set of valid documents and checks either the refusal or what the loaded data looks
// like. Most tests take a fresh Docs, change one part and call load(), which reads the six main
// documents, then the small towns, then the known places, and stops at the first error; a fault in
// a later document therefore shows only while the earlier ones still load. The ring tests skip
// that path and call ring() on a topology parsed from inline text. The remaining tests read parts,
// buckets, grid cells and city cells back from the result.
TEST(PlaceLoad, TheFixtureLoads) {
  auto geo = Docs{}.load();
  ASSERT_TRUE(geo.has_value()) << geo.error().display();
  EXPECT_EQ(geo->countries().size(), 2u);
  EXPECT_EQ(geo->state_count(), 3u);
  EXPECT_EQ(geo->country_parts().size(), 1u);
  EXPECT_EQ(geo->state_parts().size(), 1u);
  // The runs 2 twice, 3 once and 1002 once expand to four cells, exactly the two rows of two.
  EXPECT_EQ(std::vector<std::uint32_t>(geo->cells().begin(), geo->cells().end()),
            (std::vector<std::uint32_t>{2, 2, 3, 1002}));
}

// One row of the refusal table. The bend gets a Docs that loads as it stands, so the message can
// come only from that change. A new row should keep to a single fault, since loading reports just
// the first one it meets.
struct Refusal {
  const char* name;
  std::function<void(Docs&)> bend;
  const char* message;  // what follows "place data: "; a trailing '*' matches any rest
};

// Makes a list of equal entries, which turns into a JSON array when assigned into a document.
std::vector<json> known_list(int n, json value) {
  return std::vector<json>(static_cast<std::size_t>(n), value);
}

// Rows with a full message pin the exact wording. Rows ending in '*' pin only the document's name,
// leaving the rest of the text open. Where a limit is tested, the value mostly sits just past it,
// so that a check that is off by one shows up.
const Refusal kRefusals[] = {
    {"one country box too few", [](Docs& d) { d.bounds["countries"] = json::array(); },
     "bounds.json has too few country parts"},
    {"one state box too few", [](Docs& d) { d.bounds["states"] = json::array(); },
     "bounds.json has too few state parts"},
    {"state id 3.0", [](Docs& d) { d.us_states = Docs::square("states", json(3.0)); },
     "a US state outline has no number"},
    {"state id \"3\"", [](Docs& d) { d.us_states = Docs::square("states", json("3")); },
     "a US state outline has no number"},
    {"state id missing",
     [](Docs& d) { d.us_states["objects"]["states"]["geometries"][0].erase("id"); },
     "a US state outline has no number"},
    {"state id past 32 bits",
     [](Docs& d) { d.us_states = Docs::square("states", json(2147483648LL)); },
     "a US state outline has no number"},
    {"no object states", [](Docs& d) { d.us_states["objects"] = json::object(); },
     "no object states"},
    {"geometries not a list", [](Docs& d) { d.outlines["objects"]["countries"]["geometries"] = 1; },
     "no object countries"},
    {"53 names and 52 radii",
     [](Docs& d) {
       // The fixture lists one place, so all four lists are replaced: three agree at 53 and the
       // radii alone are one short.
       d.known["names"] = known_list(53, "K");
       d.known["lat"] = known_list(53, 0);
       d.known["lng"] = known_list(53, 0);
       d.known["km"] = known_list(52, 10);
     },
     "known-places.json: lists differ in length"},
    {"cities lists differ", [](Docs& d) { d.cities["pop"] = json::array({1}); },
     "cities.json: lists differ in length"},
    {"towns lists differ", [](Docs& d) { d.towns["lng"] = json::array(); },
     "small-towns.json: lists differ in length"},
    {"grid value past the countries",
     [](Docs& d) {
       // A country's grid value is its index plus 2: the fixture's 2 and 3 are its countries 0 and
       // 1. So 4 would be index 2, the first one past the list.
       d.world["runs"] = json::array({4, 1});
     },
     "world.json: a grid value names no country"},
    {"grid value past the states",
     [](Docs& d) {
       // State values count from stateBase, 1000 here. The three states take 1000 to 1002, so 1003
       // is the first without a state.
       d.world["runs"] = json::array({1003, 1});
     },
     "world.json: a grid value names no country"},
    {"usIndex past the countries", [](Docs& d) { d.world["usIndex"] = 2; },
     "world.json: usIndex names no country"},
    {"usIndex negative", [](Docs& d) { d.world["usIndex"] = -1; },
     "world.json: usIndex names no country"},
    {"city country past the list",
     [](Docs& d) {
       // With two countries the valid indexes are 0 and 1, so 2 is the first refused. The second
       // city keeps -1, which stands for no country and is allowed.
       d.cities["country"] = json::array({2, -1});
     },
     "cities.json: a country index is out of range"},
    {"city country below -1",
     [](Docs& d) {
       d.cities["country"] = json::array({-2, -1});
     },
     "cities.json: a country index is out of range"},
    {"grid too large",
     [](Docs& d) {
       // The rows together ask for 10,000,001 cells while the runs still describe four, so the
       // refusal has to come from the row lengths.
       d.world["rows"] = json::array({5'000'000, 5'000'001});
     },
     "world.json: the grid has too many cells"},
    {"step zero", [](Docs& d) { d.world["step"] = 0; },
     "world.json: step must be a positive number"},
    {"step negative", [](Docs& d) { d.world["step"] = -0.9; },
     "world.json: step must be a positive number"},
    {"box west past 180", [](Docs& d) { d.bounds["countries"][0][0] = 180.5; },
     "bounds.json: a box is out of range"},
    {"state box north past 90", [](Docs& d) { d.bounds["states"][0][3] = 90.01; },
     "bounds.json: a box is out of range"},
    {"box of three numbers",
     [](Docs& d) {
       d.bounds["states"][0] = json::array({0, 0, 10});
     },
     "bounds.json: *"},
    {"city beyond the pole", [](Docs& d) { d.cities["lat"][0] = 90001; },
     "cities.json: a position is out of range"},
    {"town beyond a turn", [](Docs& d) { d.towns["lng"][0] = -360001; },
     "small-towns.json: a position is out of range"},
    {"known place beyond the pole", [](Docs& d) { d.known["lat"][0] = -90001; },
     "known-places.json: a position is out of range"},
    {"missing rows", [](Docs& d) { d.world.erase("rows"); }, "world.json: *"},
    {"rows of a fraction",
     [](Docs& d) {
       // A fraction is refused and not cut down to 2, which would have loaded as the ordinary
       // grid.
       d.world["rows"] = json::array({2.5, 2});
     },
     "world.json: *"},
    {"run past 32 bits",
     [](Docs& d) {
       // 4294967296 is 2 to the power 32, one more than an unsigned 32-bit number holds. Narrowed
       // silently it would become 0, a count that is accepted.
       d.world["runs"] = json::array({0, 4294967296LL});
     },
     "world.json: *"},
    {"stateBase negative", [](Docs& d) { d.world["stateBase"] = -1; }, "world.json: *"},
    {"country without a continent", [](Docs& d) { d.world["countries"][0].erase("continent"); },
     "world.json: *"},
    {"country index 3.0",
     [](Docs& d) {
       // 0.0 is in range as a number, so it is the floating-point type that gets refused and not
       // the value.
       d.cities["country"] = json::array({0.0, -1});
     },
     "cities.json: *"},
    {"division code not a text", [](Docs& d) { d.admin1["towns"][0] = 1; }, "admin1.json: *"},
    {"region name not a text", [](Docs& d) { d.admin1["regions"]["AA.01"] = json::array(); },
     "admin1.json: *"},
    {"arc point of a text",
     [](Docs& d) {
       // A text that reads as a number is not converted, even where its value would leave the arc
       // unchanged.
       d.outlines["arcs"][0][1] = json::array({"0", 10});
     },
     "outlines.json: *"},
    {"transform of one number",
     [](Docs& d) { d.us_states["transform"]["scale"] = json::array({1}); }, "us-states.json: *"},
    {"radius of a text", [](Docs& d) { d.known["km"][0] = "50"; }, "known-places.json: *"},
};

TEST(PlaceLoad, RefusalsNameTheirDocumentAndFault) {
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    Docs d;
    c.bend(d);
    auto geo = d.load();
    // error() below needs a failed result, so a row that loads ends the test and the rows after it
    // do not run.
    ASSERT_FALSE(geo.has_value());
    const std::string display = geo.error().display();
    const std::string expected = std::string("place data: ") + c.message;
    if (expected.ends_with('*')) {
      EXPECT_TRUE(display.starts_with(expected.substr(0, expected.size() - 1))) << display;
      // The expected text still counts its '*', so the message must run at least two characters
      // past the prefix. A bare "place data: world.json: " with nothing after it fails.
      EXPECT_GT(display.size(), expected.size()) << display;
    } else {
      EXPECT_EQ(display, expected);
    }
  }
}

TEST(PlaceLoad, TextOutsideTheObjectIsRefused) {
  Docs d;
  const auto fine = d.world.dump();
  // The texts are a stray word after the object, a second object, a list in place of an object,
  // and nothing at all. They go straight to from_json because load() dumps parsed JSON and could
  // not carry the first two.
  for (const std::string& world : {fine + " x", fine + fine, std::string("[1]"), std::string("")}) {
    SCOPED_TRACE(world);
    auto geo = OfflineGeo::from_json(world, d.cities.dump(), d.outlines.dump(), d.us_states.dump(),
                                     d.bounds.dump(), d.admin1.dump());
    ASSERT_FALSE(geo.has_value());
    EXPECT_TRUE(geo.error().display().starts_with("place data: world.json: "))
        << geo.error().display();
  }
  // Whitespace after the object is no fault, and the other five documents load here without their
  // closing newline.
  EXPECT_TRUE(OfflineGeo::from_json(fine + " \n\t ", d.cities.dump(), d.outlines.dump(),
                                    d.us_states.dump(), d.bounds.dump(), d.admin1.dump())
                  .has_value());
}

TEST(PlaceLoad, ExtraBoxesLoad) {
  Docs d;
  // The braces add one box of four numbers, not four separate entries. Too few boxes are refused,
  // but a surplus is left unused.
  d.bounds["countries"].push_back({1, 1, 2, 2});
  d.bounds["states"].push_back({1, 1, 2, 2});
  ASSERT_TRUE(d.load().has_value());
}

TEST(PlaceLoad, AGeometryOfAnUnknownCodeTakesNoBox) {
  Docs d;
  auto& geometries = d.outlines["objects"]["countries"]["geometries"];
  json unknown = geometries[0];
  unknown["id"] = "zz";
  geometries.insert(geometries.begin(), unknown);
  json no_id = geometries[1];
  no_id.erase("id");
  geometries.insert(geometries.begin(), no_id);
  // The geometries now run no id, "zz", "aa", with a single box among them. If either of the first
  // two used it up, "aa" would have none and loading would fail. The box also differs from the
  // square's real extent of 0 to 10, which shows that a part takes its box from the document and
  // not from its outline.
  d.bounds["countries"] = json::array({{1, 2, 3, 4}});
  auto geo = d.load();
  ASSERT_TRUE(geo.has_value()) << geo.error().display();
  ASSERT_EQ(geo->country_parts().size(), 1u);
  const Part& p = geo->country_parts()[0];
  EXPECT_EQ((Box{p.west, p.south, p.east, p.north}), (Box{1, 2, 3, 4}));
  EXPECT_EQ(p.number, 0);
}

TEST(PlaceLoad, ACodeListedTwiceKeepsItsLaterIndex) {
  Docs d;
  d.world["countries"].push_back({{"code", "aa"}, {"name", "Again"}, {"continent", "EU"}});
  auto geo = d.load();
  ASSERT_TRUE(geo.has_value()) << geo.error().display();
  // The list is now "aa", "us", "aa", so the outline of "aa" belongs to index 2 and no longer to
  // 0.
  EXPECT_EQ(geo->country_parts()[0].number, 2);
}

// ASSERT macros return without a value and cannot be used in a function that returns one. A parse
// failure is therefore recorded and an empty topology handed back, so the caller can carry on.
Topology topology_of(const char* text) {
  auto t = parse_topology("t.json", text);
  EXPECT_TRUE(t.has_value()) << t.error().display();
  return t.value_or(Topology{});
}

TEST(PlaceRing, StitchingDropsTheSharedPointAndWalksBackwards) {
  // Arc 0 runs A (0,0), B (2,0), C (2,2); arc 1 runs A, D (-2,1), C and is
  // walked back from C to A.
  const Topology t = topology_of(R"({"transform":{"scale":[0.5,2],"translate":[10,-20]},
    "arcs":[[[0,0],[2,0],[0,2]],[[0,0],[-2,1],[4,1]]],"objects":{}})");
  // A negative number means an arc walked backwards: -1 is arc 0 and -2 is arc 1. Points are
  // stored as steps from the one before, then scaled and moved, so C at (2,2) becomes (2 × 0.5 +
  // 10, 2 × 2 - 20) = (11,-16). It ends arc 0 and starts the reversed arc 1, yet appears once.
  const std::int64_t arcs[] = {0, -2};
  const Ring expected = {{10, -20}, {11, -20}, {11, -16}, {9, -18}, {10, -20}};
  EXPECT_EQ(ring(t, arcs), expected);
}

TEST(PlaceRing, ShortRingsArePaddedWithTheirFirstPoint) {
  const Topology t = topology_of(R"({"transform":{"scale":[1,1],"translate":[0,0]},
    "arcs":[[[1,2],[3,4]],[[7,8,9]],[[5],[]]],"objects":{}})");
  const std::int64_t two[] = {0};
  const Ring four = ring(t, two);
  // The second point is a step from the first, (1+3, 2+4) = (4,6). Two copies of the first point
  // then bring the ring up to four.
  EXPECT_EQ(four, (Ring{{1, 2}, {4, 6}, {1, 2}, {1, 2}}));
  const Part part({four}, {0, 0, 10, 10}, 0);
  ASSERT_EQ(part.rings.size(), 1u);
  // The part stores the ring without its closing point, so three of the four remain.
  EXPECT_EQ(part.rings[0].size(), 3u);

  const std::int64_t one[] = {1};
  // The third number of the point is ignored.
  EXPECT_EQ(ring(t, one), (Ring{{7, 8}, {7, 8}, {7, 8}, {7, 8}}));
  // A point with one number has Y 0; a point with none adds nothing.
  const std::int64_t short_points[] = {2};
  EXPECT_EQ(ring(t, short_points), (Ring{{5, 0}, {5, 0}, {5, 0}, {5, 0}}));
  // Arcs past the end add nothing; nothing at all stays empty.
  const std::int64_t past[] = {3, -5, std::numeric_limits<std::int64_t>::min()};
  EXPECT_TRUE(ring(t, past).empty());
}

// Turns the lookup around by scanning the whole table of 36 columns and 18 bands, ten degrees
// each, for the buckets that list a part. Results come out column by column, so callers sort
// before comparing.
std::vector<std::pair<int, int>> buckets_of(const OfflineGeo& geo, std::uint32_t part) {
  std::vector<std::pair<int, int>> out;
  for (int column = 0; column < 36; ++column) {
    for (int band = 0; band < 18; ++band) {
      const auto b = geo.bucket(band, column);
      if (std::find(b.begin(), b.end(), part) != b.end()) out.emplace_back(band, column);
    }
  }
  return out;
}

TEST(PlaceLoad, BoxesEnterTheBucketsTheyTouch) {
  struct Case {
    Box box;
    std::vector<std::pair<int, int>> buckets;  // (band, column)
  };
  // Column is (longitude + 180) / 10 and band is (latitude + 90) / 10, rounded down. An edge on a
  // boundary enters the next bucket too: 10 gives column 19 and band 10. The first box wraps from
  // column 35 through 0 to 1. Latitude 90 would be band 18, which does not exist, so a box lying
  // wholly on the pole enters none.
  const Case cases[] = {
      {{170, 0, -170, 5}, {{9, 0}, {9, 1}, {9, 35}}},
      {{0, 90, 10, 90}, {}},
      {{175, 85, 180, 90}, {{17, 35}}},
      {{-180, -90, -175, -85}, {{0, 0}}},
      {{0, 0, 10, 10}, {{9, 18}, {10, 18}, {9, 19}, {10, 19}}},
  };
  for (const auto& c : cases) {
    Docs d;
    // Only the box changes while the outline stays the same square, so the buckets follow the box
    // alone.
    d.bounds["countries"][0] = c.box;
    auto geo = d.load();
    ASSERT_TRUE(geo.has_value()) << geo.error().display();
    auto got = buckets_of(*geo, 0);
    std::sort(got.begin(), got.end());
    auto want = c.buckets;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.box[0] << " " << c.box[1] << " " << c.box[2] << " " << c.box[3];
  }
}

TEST(PlaceLoad, RunsFillTheGridAndStopAtItsEnd) {
  struct Case {
    std::vector<std::uint32_t> runs;
    std::vector<std::uint32_t> cells;
  };
  // The grid has four cells. In the first case three cells take 2, one takes 3, and the other four
  // 3s are dropped.
  const Case cases[] = {
      {{2, 3, 3, 5}, {2, 2, 2, 3}},        // too many: cut at the end
      {{3, 1}, {3, 0, 0, 0}},              // too few: the rest stays sea
      {{2, 1, 3}, {2, 0, 0, 0}},           // odd: the last value has no count
      {{2, 0, 3, 4, 2, 9}, {3, 3, 3, 3}},  // a run of none fills nothing
  };
  for (const auto& c : cases) {
    Docs d;
    d.world["runs"] = c.runs;
    auto geo = d.load();
    ASSERT_TRUE(geo.has_value()) << geo.error().display();
    EXPECT_EQ(std::vector<std::uint32_t>(geo->cells().begin(), geo->cells().end()), c.cells);
  }
}

TEST(PlaceLoad, CitiesAcrossTheMeridianShareACell) {
  Docs d;
  // Positions are thousandths of a degree and may run past 180° by up to a full turn. -180100 +
  // 360000 = 179900, so both cities lie on the same meridian, at 16.5° and 16.9° south.
  d.cities["lng"] = json::array({179900, -180100});
  d.cities["lat"] = json::array({-16500, -16900});
  auto geo = d.load();
  ASSERT_TRUE(geo.has_value()) << geo.error().display();
  const auto key = CellIndex::key_of(-16500, 179900);
  EXPECT_EQ(key, CellIndex::key_of(-16900, -180100));
  const auto cell = geo->city_cell(key);
  EXPECT_EQ(std::vector<std::uint32_t>(cell.begin(), cell.end()),
            (std::vector<std::uint32_t>{0, 1}));
}

}  // namespace
}  // namespace qor_album::offline
