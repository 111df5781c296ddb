#pragma once
// The eight place documents as records, read strictly (listed keys present,
// exact value types and widths, nothing but white space after the object),
// and the decoding of TopoJSON outlines into polygons. The geocoder's loading
// is built on these; tests and tools use them to look inside.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/album/geo/geo.hpp"
#include "qor/album/offline/offline.hpp"

namespace qor_album::offline {

struct WorldDoc {
  double step = 0;
  std::vector<std::uint64_t> rows;
  std::vector<std::uint32_t> runs;
  std::vector<geo::Country> countries;
  std::int32_t us_index = 0;
  std::uint32_t state_base = 0;
  std::vector<std::string> states;
};

struct Topology {
  std::array<double, 2> scale{}, translate{};
  // Each arc's points as [X, Y] deltas (the first absolute); numbers after
  // the first two are dropped, missing ones are 0.
  std::vector<std::vector<std::array<double, 2>>> arcs;
  nlohmann::json objects;  // read leniently by shapes
};

struct BoundsDoc {
  std::vector<Box> countries, states;
};

struct Admin1Doc {
  std::map<std::string, std::string> regions;
  std::vector<std::string> towns;
};

std::expected<WorldDoc, GeoDataError> parse_world(std::string_view text);
std::expected<Cities, GeoDataError> parse_cities(std::string_view text);
// `name` is the document's name for messages ("outlines.json").
std::expected<Topology, GeoDataError> parse_topology(std::string_view name, std::string_view text);
std::expected<BoundsDoc, GeoDataError> parse_bounds(std::string_view text);
std::expected<Admin1Doc, GeoDataError> parse_admin1(std::string_view text);
std::expected<Towns, GeoDataError> parse_small_towns(std::string_view text);
std::expected<KnownPlaces, GeoDataError> parse_known_places(std::string_view text);

struct Shape {
  nlohmann::json id;  // the geometry's "id" as it stands; null when absent
  std::vector<Polygon> polygons;
};

// The geometries of a named object of the topology, points in degrees.
std::expected<std::vector<Shape>, GeoDataError> shapes(const Topology& topology,
                                                       std::string_view object);
// One ring stitched from arc numbers (negative: the arc ~k walked backwards).
Ring ring(const Topology& topology, std::span<const std::int64_t> arcs);

}  // namespace qor_album::offline
