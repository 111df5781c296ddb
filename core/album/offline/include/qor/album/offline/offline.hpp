#pragma once
// The offline geocoder: the one Geo, answering from the place documents the
// program carries (world grid and country list, cities, country and US
// state outlines with their boxes, first-level divisions, small towns and
// well-known places). Built once, immutable afterwards, shared read-only.
//
// The documents are core/album/data/places, assembled into the program with
// `.incbin`; tools/placedata/generate.mjs makes them from locked npm
// packages, `scripts/placedata --check` checks them and places.LICENSE
// credits them. The tests ask tools/placedata/oracle.mjs (the same locked
// d3-geo) for independent answers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qor/album/geo/geo.hpp"

namespace qor_album::offline {

struct GeoDataError {
  std::string message;

  // What callers show: "place data: " and the message.
  std::string display() const { return "place data: " + message; }
};

// [longitude, latitude]
using Point = std::array<double, 2>;
using Ring = std::vector<Point>;
using Polygon = std::vector<Ring>;
// [west, south, east, north] in degrees; west > east crosses 180°.
using Box = std::array<double, 4>;

// One outline polygon with its box and owner (a country index or a state
// number).
struct Part {
  // Rings in degrees as stitched (closing point included); kept in radians
  // without the closing point.
  Part(const Polygon& rings_degrees, const Box& box, std::int32_t number);

  // The spherical winding test, exactly as the outlines' reference tools
  // compute it, so that borders answer alike.
  bool contains(double lat, double lng) const;

  std::vector<Ring> rings;
  double west, south, east, north;
  std::int32_t number;

 private:
  void init_turning();

  // The turning of the rings' edges: the same for every point asked, so
  // worked out once (same operations, same order, same values).
  double angle_ = 0;
  double sum_ = 0;
};

// An exact running sum of doubles with at most 32 partials; its value is the
// correctly rounded sum of what was added (as long as 32 partials suffice).
class Adder {
 public:
  void add(double x);
  double value() const;

 private:
  std::array<double, 32> partials_{};
  std::size_t n_ = 0;
};

// Lists indexed by position; the position is the entry's identity.
struct Cities {
  std::vector<std::string> names;
  std::vector<std::int64_t> lat, lng;  // thousandths of a degree
  std::vector<std::int32_t> country;   // -1: not listed
  std::vector<std::int64_t> pop;
};

struct Towns {
  std::vector<std::string> names;
  std::vector<std::int64_t> lat, lng;
};

struct KnownPlaces {
  std::vector<std::string> names;
  std::vector<std::int64_t> lat, lng;
  std::vector<double> km;
};

// Indexes of the places in each 1-degree cell, ascending, in one block.
class CellIndex {
 public:
  static constexpr std::size_t kCells = 181 * 360;

  CellIndex();
  // Positions in thousandths of a degree, already checked to lie within
  // ±90° and ±360°.
  CellIndex(std::span<const std::int64_t> lat, std::span<const std::int64_t> lng);

  // The cell key of a position given in thousandths of a degree.
  static std::size_t key_of(std::int64_t lat, std::int64_t lng);
  std::span<const std::uint32_t> at(std::size_t key) const;

 private:
  std::vector<std::uint32_t> starts_;
  std::vector<std::uint32_t> items_;
};

class OfflineGeo final : public geo::Geo {
 public:
  // Documents in this order: world, cities, outlines, us-states, bounds,
  // admin1. No small towns or known places yet.
  static std::expected<OfflineGeo, GeoDataError> from_json(
      std::string_view world, std::string_view cities, std::string_view outlines,
      std::string_view us_states, std::string_view bounds, std::string_view admin1);
  static std::expected<OfflineGeo, GeoDataError> with_small_towns(OfflineGeo geo,
                                                                  std::string_view text);
  static std::expected<OfflineGeo, GeoDataError> with_known_places(OfflineGeo geo,
                                                                   std::string_view text);
  // The documents compiled into the program.
  static std::expected<OfflineGeo, GeoDataError> bundled();
  // The same, read once a process and shared by every caller: the documents
  // never change, and reading them takes seconds on a slow machine.
  static std::expected<std::shared_ptr<const OfflineGeo>, GeoDataError> bundled_shared();

  std::span<const geo::Country> countries() const override { return countries_; }
  std::size_t state_count() const override { return state_names_.size(); }
  std::optional<std::int32_t> country_at(double lat, double lng) const override;
  std::optional<std::int32_t> country_near(double lat, double lng) const override;
  std::optional<std::int32_t> state_at(double lat, double lng) const override;
  std::optional<geo::CityMatch> city_for(double lat, double lng, double radius_km) const override;
  std::optional<geo::Region> region(std::size_t city) const override;
  std::optional<geo::CityMatch> city_of(std::size_t city) const override;
  std::optional<std::string> small_town_near(double lat, double lng,
                                             double radius_km) const override;
  std::optional<geo::KnownPlaceMatch> known_place_at(double lat, double lng) const override;

  // What loading built, for tests and tools.
  std::span<const std::string> state_names() const { return state_names_; }
  std::span<const Part> country_parts() const { return country_parts_; }
  std::span<const Part> state_parts() const { return state_parts_; }
  std::span<const std::uint32_t> rows() const { return rows_; }
  std::span<const std::uint32_t> cells() const { return cells_; }
  std::int32_t us_index() const { return us_index_; }
  const Cities& cities() const { return cities_; }
  const Towns& small_towns() const { return small_towns_; }
  const KnownPlaces& known_places() const { return known_places_; }
  // Country part positions of the 10-degree bucket of band (0–17) and
  // column (0–35).
  std::span<const std::uint32_t> bucket(int band, int column) const;
  std::span<const std::uint32_t> city_cell(std::size_t key) const { return city_cells_.at(key); }

 private:
  static constexpr int kBands = 18;
  static constexpr int kColumns = 36;

  OfflineGeo() = default;

  template <typename Visit>
  void cells_near(const CellIndex& index, double lat, double lng, double km, Visit&& visit) const;

  std::vector<geo::Country> countries_;
  std::vector<std::string> state_names_;
  std::vector<Part> country_parts_;
  std::vector<Part> state_parts_;
  std::vector<std::uint32_t> rows_;
  std::vector<std::uint32_t> row_starts_;
  std::vector<std::uint32_t> cells_;
  double step_ = 0;
  std::int32_t us_index_ = 0;
  std::uint32_t state_base_ = 0;
  Cities cities_;
  // The cosine of each city's latitude in radians, as distance_km computes it.
  std::vector<double> city_cos_;
  std::vector<std::string> towns_;
  std::unordered_map<std::string, std::string> regions_;
  Towns small_towns_;
  KnownPlaces known_places_;
  std::vector<std::vector<std::uint32_t>> country_buckets_;  // [column * kBands + band]
  CellIndex city_cells_;
  CellIndex town_cells_;
};

}  // namespace qor_album::offline
