// The globe answer as the page and phones read it, checked with Python's
// own JSON reader: keys in byte order at every level, floats in their
// shortest form with the digits Python's repr gives.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include "qor/album/globe/globe.hpp"
#include "qor/album/offline/offline.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_album::globe {
namespace {

using journey::RawPhoto;
using nlohmann::json;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kStart = 1'704'110'400'000;  // 2024-01-01 12:00 UTC

const journey::LocalMonth kUtc = [](std::int64_t, std::int64_t t) { return journey::utc_month(t); };

const offline::OfflineGeo& bundled() {
  static const auto geo = offline::OfflineGeo::bundled();
  if (!geo) ADD_FAILURE() << geo.error().display();
  return *geo;
}

std::string date_of(std::int64_t, std::int64_t t) {
  const auto days = t / kDay;
  return "day-" + std::to_string(days);
}

std::optional<std::string> hash_of(std::int64_t id) {
  if (id == 7) return std::nullopt;
  return std::string(64, static_cast<char>('a' + id % 6));
}

// A year at home in Paris with trips to Lyon and Rome.
std::vector<RawPhoto> a_year() {
  std::vector<RawPhoto> photos;
  std::int64_t id = 1;
  for (int d = 0; d < 300; d += 3) photos.push_back({id++, kStart + d * kDay, 48.8566, 2.3522});
  photos.push_back({id++, kStart + 61 * kDay, 45.764, 4.8357});
  photos.push_back({id++, kStart + 151 * kDay, 41.9, 12.5});
  photos.push_back({id++, kStart + 152 * kDay, 41.89, 12.49});
  return photos;
}

// Python reads the text: keys sorted by bytes everywhere, each float's text
// the digits of repr, and every float printed back as hex.
std::vector<std::string> python_floats(const std::string& text) {
  qor_testkit::TempDir dir("qor-globe");
  qor_testkit::write_file(dir.path() / "answer.json", text);
  qor_testkit::write_file(dir.path() / "check.py", R"(import json, sys
from decimal import Decimal
floats = []
def read_float(s):
    f = float(s)
    assert Decimal(s).normalize() == Decimal(repr(f)).normalize(), (s, repr(f))
    assert '.' in s or 'e' in s, s
    floats.append(f)
    return f
def sorted_keys(v):
    if isinstance(v, dict):
        keys = list(v)
        assert keys == sorted(keys, key=lambda k: k.encode()), keys
        for x in v.values(): sorted_keys(x)
    elif isinstance(v, list):
        for x in v: sorted_keys(x)
sorted_keys(json.loads(open(sys.argv[1]).read(), parse_float=read_float))
for f in floats: print(f.hex())
)");
  const auto r = qor_testkit::run_command("python3 '" + (dir.path() / "check.py").string() + "' '" +
                                          (dir.path() / "answer.json").string() + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) out.push_back(line);
  return out;
}

void our_floats(const json& v, std::vector<double>& out) {
  if (v.is_number_float()) out.push_back(v.get<double>());
  if (v.is_structured()) {
    for (const auto& item : v) our_floats(item, out);
  }
}

std::string hex(double d) {
  char text[64];
  std::snprintf(text, sizeof text, "%a", d);
  return text;
}

TEST(GlobeAnswer, PythonReadsWhatWeWrite) {
  const auto j = journey::build_journey(a_year(), bundled(), kUtc);
  ASSERT_GE(j.trips.size(), 2u);
  auto answer = globe_answer(j, "0123456789abcdef", hash_of, date_of);
  ASSERT_TRUE(answer.has_value());
  const auto text = write_json(*answer);
  EXPECT_NE(text.find(R"("countries":[)"), std::string::npos);
  EXPECT_LT(text.find(R"("countries":)"), text.find(R"("countryStep":)"));
  EXPECT_LT(text.find(R"("farthest":)"), text.find(R"("farthestKm":)"));
  EXPECT_LT(text.find(R"("places":)"), text.find(R"("revealOrder":)"));

  std::vector<double> ours;
  our_floats(*answer, ours);
  const auto theirs = python_floats(text);
  ASSERT_EQ(theirs.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(
        std::stod(
            theirs[i].substr(theirs[i].find('x') - 1).insert(0, theirs[i][0] == '-' ? "-" : "")),
        ours[i])
        << theirs[i] << " " << hex(ours[i]);
  }

  const auto& journey = (*answer)["journey"];
  EXPECT_EQ(journey["countryStep"].size(), bundled().countries().size());
  EXPECT_EQ(journey["stateStep"].size(), 56u);
  EXPECT_EQ(journey["photos"][6]["id"], 7);  // unknown to the hash function
  EXPECT_EQ(journey["photos"][0]["id"], std::string(64, 'b'));
  EXPECT_EQ((*answer)["stats"],
            (json{{"countries", 2}, {"places", j.places.size()}, {"trips", j.trips.size()}}));
  EXPECT_EQ((*answer)["version"], "0123456789abcdef");
  EXPECT_EQ((*answer)["range"]["from_date"], date_of(0, kStart));
}

TEST(GlobeAnswer, EmptyAndSingleJourneys) {
  const auto empty =
      globe_answer(journey::build_journey({}, bundled(), kUtc), "v", hash_of, date_of);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE((*empty)["range"].is_null());
  EXPECT_EQ((*empty)["stats"], (json{{"countries", 0}, {"places", 0}, {"trips", 0}}));
  const auto text = write_json(*empty);
  EXPECT_NE(text.find(R"("km":0.0)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("home":-1)"), std::string::npos);
  EXPECT_EQ((*empty)["journey"]["countryStep"].size(), bundled().countries().size());
  EXPECT_TRUE((*empty)["journey"]["countryStep"][0].is_null());

  const std::vector<RawPhoto> one = {{3, kStart, 48.8566, 2.3522}};
  const auto single =
      globe_answer(journey::build_journey(one, bundled(), kUtc), "v", hash_of, date_of);
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ((*single)["range"]["from_date"], (*single)["range"]["to_date"]);
}

// A few hundred photos over three years at known places: a home in Paris,
// a move to Lyon, trips to Rome, to Berlin, Prague and Vienna, to New York,
// Saumur, a point near Lisbon but out at sea, and two groups at sea 5 km
// apart in different grid cells. The
// positions wander by a fixed sequence, so the answer's bytes are known.
std::vector<RawPhoto> three_years() {
  std::uint64_t state = 20'240'101;
  const auto wander = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
  };
  struct Spot {
    double lat, lng;
  };
  const Spot paris{48.8566, 2.3522}, lyon{45.764, 4.8357}, rome{41.9, 12.5}, berlin{52.52, 13.405},
      prague{50.075, 14.437}, vienna{48.208, 16.373}, new_york{40.7128, -74.006}, saumur{47.3, 0.1},
      off_lisbon{39.0, -10.5}, sea{44.0, -20.05}, sea_east{44.0, -19.99}, east_paris{48.8566, 2.42};
  std::vector<RawPhoto> photos;
  std::int64_t id = 1;
  const auto at = [&](const Spot& s, std::int64_t day, std::int64_t hour) {
    photos.push_back({id++, kStart + day * kDay + hour * 3'600'000, s.lat + 0.01 * wander(),
                      s.lng + 0.01 * wander()});
  };
  for (int d = 0; d < 500; d += 2) at(d % 10 == 0 ? east_paris : paris, d, 9);
  for (int d = 500; d < 1000; d += 3) at(lyon, d, 18);
  for (int d = 60; d < 66; ++d) at(rome, d, 12);
  for (int d = 200; d < 203; ++d) at(berlin, d, 10);
  for (int d = 203; d < 205; ++d) at(prague, d, 11);
  for (int d = 205; d < 207; ++d) at(vienna, d, 15);
  for (int d = 700; d < 710; ++d) at(new_york, d, 20);
  at(saumur, 300, 13);
  at(saumur, 301, 13);
  at(off_lisbon, 600, 8);
  at(off_lisbon, 601, 8);
  for (int d = 800; d < 803; ++d) at(sea, d, 7);
  for (int d = 803; d < 805; ++d) at(sea_east, d, 7);
  photos.push_back({id++, 0, 48.85, 2.35});             // no time: left out
  photos.push_back({id++, kStart, 0.00001, -0.00002});  // no position: left out
  return photos;
}

TEST(GlobeAnswer, BytesOfAKnownJourney) {
  const auto j = journey::build_journey(three_years(), bundled(), kUtc);
  ASSERT_GE(j.trips.size(), 3u);
  const auto answer = globe_answer(j, "00000000000000ff", hash_of, date_of);
  ASSERT_TRUE(answer.has_value());
  const auto text = write_json(*answer);
  EXPECT_EQ(globe_answer_text(j, "00000000000000ff", hash_of, date_of, false), text);
  // The bytes of this answer as first written; any change to how the
  // journey is computed or written shows here.
  EXPECT_EQ(text.size(), 79'813u);
  EXPECT_EQ(journey::fnv1a64(text), 11'563'121'472'122'454'760ULL);
}

// The text written straight from a journey is write_json of its answer,
// also with the places' ids added to the value, for journeys built from
// photos and for one made by hand with texts that need escaping, a float
// that is not finite, negative numbers and photos the hash function does
// not know.
TEST(GlobeAnswer, TextIsTheValueWritten) {
  const auto with_ids = [](const journey::Journey& j, const std::string& version) {
    auto value = globe_answer(j, version, hash_of, date_of);
    EXPECT_TRUE(value.has_value());
    for (std::size_t i = 0; i < j.places.size(); ++i)
      (*value)["journey"]["places"][i]["id"] = j.places[i].id;
    return write_json(*value);
  };
  std::vector<journey::Journey> journeys = {journey::build_journey(three_years(), bundled(), kUtc),
                                            journey::build_journey(a_year(), bundled(), kUtc),
                                            journey::build_journey({}, bundled(), kUtc)};
  journey::Journey odd;
  odd.photos = {{-3, 5, 1.5, -2.25, 0}, {7, 6, 0.1, 1e21, 1}, {4, 7, -0.0, 5e-324, 1}};
  journey::Place cafe;
  cafe.name = "Caf\xc3\xa9 \"Le Q\"\\\n\t\x01";
  cafe.country = -1;
  cafe.state = 12;
  cafe.lat = std::numeric_limits<double>::infinity();
  cafe.photos = {0};
  cafe.visits = {{5, 5, {0}}};
  cafe.step = -1;
  cafe.id = "p00000000abcd";
  journey::Place bad = cafe;
  bad.index = 1;
  bad.name = "\xff\xfe broken";
  bad.kind = journey::PlaceKind::home;
  bad.photos = {1, 2};
  odd.places = {cafe, bad};
  odd.trips = {{5, 7, "\xe6\x97\x85 & \"x\"", 1, {0, 1}, 1, 12.5, std::nan(""), 2, -1, 0}};
  odd.stops = {{5, journey::StopKind::move, "Moved to \"x\"", {0}, {0, 1}}};
  odd.arcs = {{1, 0, 3, true}, {0, 1, -1, false}};
  odd.reveal_order = {0, 1};
  odd.country_step = {std::nullopt, -4, 2};
  odd.state_step = {std::nullopt};
  odd.countries = {1, 2};
  odd.continents = 2;
  odd.home = 1;
  odd.km = -0.0;
  journeys.push_back(odd);
  for (const auto& j : journeys) {
    const auto value = globe_answer(j, "v\"1", hash_of, date_of);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(globe_answer_text(j, "v\"1", hash_of, date_of, false), write_json(*value));
    EXPECT_EQ(globe_answer_text(j, "v\"1", hash_of, date_of, true), with_ids(j, "v\"1"));
  }
}

TEST(WriteJson, FloatsInTheirShortestForm) {
  const std::pair<json, std::string> cases[] = {
      {json(70.0), "70.0"},
      {json(0.0), "0.0"},
      {json(-0.0), "-0.0"},
      {json(0.1), "0.1"},
      {json(1e21), "1e+21"},
      {json(5e-324), "5e-324"},
      {json(std::numeric_limits<double>::quiet_NaN()), "null"},
      {json(70), "70"},
      {json({{"b", 1}, {"B", 2}, {"a", "x\"y"}}), R"({"B":2,"a":"x\"y","b":1})"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(write_json(value), text);
}

}  // namespace
}  // namespace qor_album::globe
