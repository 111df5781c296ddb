#pragma once
// A tiny set of place documents to load and bend, one fault at a time, and
// the way to ask the independent oracle (tools/placedata/oracle.mjs).

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qor/album/offline/offline.hpp"
#include "qor/testing/paths.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_album::offline::testing {

using nlohmann::json;

// One square country "aa" (and the same square as US state 0) from 0 to 10
// degrees, a grid of two bands of two cells, two cities, one town and one
// known place.
struct Docs {
  json world = json::parse(R"({"step":90,"rows":[2,2],"runs":[2,2,3,1,1002,1],
    "countries":[{"code":"aa","name":"Aland","continent":"EU"},
                 {"code":"us","name":"United States","continent":"NA"}],
    "usIndex":1,"stateBase":1000,"states":["Alpha","Beta","Gamma"]})");
  json cities = json::parse(R"({"names":["Ay","Be"],"lat":[5000,5010],"lng":[5000,5010],
    "country":[0,-1],"pop":[20000,3000000]})");
  json outlines = square("countries", json("aa"));
  json us_states = square("states", json(0));
  json bounds = json::parse(R"({"about":"x","countries":[[0,0,10,10]],"states":[[0,0,10,10]]})");
  json admin1 = json::parse(R"({"about":"x","regions":{"AA.01":"One"},"towns":["AA.01",""]})");
  json towns = json::parse(R"({"about":"x","names":["Tee"],"lat":[5000],"lng":[5000]})");
  json known = json::parse(R"({"about":"x","names":["Kay"],"lat":[5000],"lng":[5000],"km":[50]})");

  // A topology of one clockwise square, walked as one arc.
  static json square(std::string_view object, json id) {
    json t = json::parse(R"({"type":"Topology","transform":{"scale":[1,1],"translate":[0,0]},
      "arcs":[[[0,0],[0,10],[10,0],[0,-10],[-10,0]]]})");
    t["objects"][std::string(object)] = {
        {"type", "GeometryCollection"},
        {"geometries", json::array({{{"type", "Polygon"}, {"arcs", {{0}}}, {"id", id}}})}};
    return t;
  }

  std::expected<OfflineGeo, GeoDataError> load() const {
    auto geo =
        OfflineGeo::from_json(world.dump() + "\n", cities.dump() + "\n", outlines.dump() + "\n",
                              us_states.dump() + "\n", bounds.dump() + "\n", admin1.dump() + "\n");
    if (!geo) return geo;
    geo = OfflineGeo::with_small_towns(std::move(*geo), towns.dump());
    if (!geo) return geo;
    return OfflineGeo::with_known_places(std::move(*geo), known.dump());
  }
};

// The oracle's answer to `input`, or none when Node or the locked packages
// are missing; on CI their absence fails the test instead of skipping it.
inline std::optional<std::string> ask_oracle(const std::string& args, std::string_view input) {
  const std::filesystem::path tools = qor_testing::path("QOR_PLACEDATA_TOOLS");
  const bool ready = qor_testkit::have_tool("/usr/bin/node") &&
                     std::filesystem::exists(tools / "node_modules" / "d3-geo" / "package.json");
  if (!ready) {
    if (std::getenv("CI") != nullptr) {
      ADD_FAILURE()
          << "Node or tools/placedata/node_modules is missing (scripts/setup installs them)";
    }
    return std::nullopt;
  }
  qor_testkit::TempDir dir("qor-places");
  const auto in = dir.path() / "in";
  qor_testkit::write_file(in, input);
  auto r = qor_testkit::run_command("/usr/bin/node '" + (tools / "oracle.mjs").string() + "' " +
                                    args + " < '" + in.string() + "'");
  EXPECT_EQ(r.status, 0) << r.err;
  if (r.status != 0) return std::nullopt;
  return r.out;
}

#define QOR_ORACLE_OR_SKIP(var, args, input)                                      \
  auto var##_answer = ::qor_album::offline::testing::ask_oracle((args), (input)); \
  if (!var##_answer) GTEST_SKIP() << "no Node with tools/placedata/node_modules"; \
  const std::string& var = *var##_answer

inline std::string places_dir() { return qor_testing::path("QOR_PLACES_DIR"); }

}  // namespace qor_album::offline::testing
