/*
 * Gives the album builder fixed answers in place of real map data and time zone rules. NoPlaces
 * answers every query with nothing, and Towns overrides only the country and city queries, so
 * states, regions and known places stay empty there too. No object changes after construction, so
 * the order of calls does not matter and a temporary can be passed for a single build. City
 * numbers are positions in kTowns and reach the tests through place keys such as "town:0".
 */
#pragma once
// What the builder's tests share: a place lookup that knows nothing (tests
// override the answers they need), a fixed zone, and made-up ids.

#include <cstdint>
#include <iterator>
#include <vector>

#include "qor/album/geo/geo.hpp"
#include "qor/media/metadata/zone.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_album::list::test {

// Both this class and Towns are created directly, so a new pure virtual method in Geo needs an
// override here before either compiles.
class NoPlaces : public qor_album::geo::Geo {
 public:
  std::span<const qor_album::geo::Country> countries() const override { return {}; }
  std::size_t state_count() const override { return 0; }
  std::optional<std::int32_t> country_at(double, double) const override { return std::nullopt; }
  std::optional<std::int32_t> country_near(double, double) const override { return std::nullopt; }
  std::optional<std::int32_t> state_at(double, double) const override { return std::nullopt; }
  std::optional<qor_album::geo::CityMatch> city_for(double, double, double) const override {
    return std::nullopt;
  }
  std::optional<qor_album::geo::Region> region(std::size_t) const override { return std::nullopt; }
  std::optional<qor_album::geo::CityMatch> city_of(std::size_t) const override {
    return std::nullopt;
  }
  std::optional<std::string> small_town_near(double, double, double) const override {
    return std::nullopt;
  }
  std::optional<qor_album::geo::KnownPlaceMatch> known_place_at(double, double) const override {
    return std::nullopt;
  }
};

// The same offset at every instant, in minutes east of UTC.
class FixedZone final : public qor_media::metadata::ZoneRules {
 public:
  explicit FixedZone(std::int32_t minutes) : minutes_(minutes) {}
  std::string debug() const override { return "FixedZone"; }
  // With no clock changes, the UTC and local lookups agree, and converting a time there and back
  // gives the same instant.
  std::int32_t offset_at_utc(std::int64_t) const override { return minutes_; }
  std::int32_t offset_at_local(std::int64_t) const override { return minutes_; }

 private:
  std::int32_t minutes_;
};

struct Town {
  const char* name;
  double lat, lng;
};
// The order matters: tests pick towns by index, index 0 is the home in the trip tests, and the
// index doubles as the city number.
inline constexpr Town kTowns[] = {{"Munich", 48.137, 11.575},
                                  {"Paris", 48.857, 2.352},
                                  {"Rome", 41.903, 12.496},
                                  {"Madrid", 40.417, -3.704}};

// One country; the towns above as its cities.
class Towns final : public NoPlaces {
 public:
  // The span points into this object, which must outlive its use.
  std::span<const qor_album::geo::Country> countries() const override { return countries_; }
  // Any coordinate is in country 0, so Rome and Madrid count as France too.
  std::optional<std::int32_t> country_at(double, double) const override { return 0; }
  std::optional<std::int32_t> country_near(double, double) const override { return 0; }
  std::optional<qor_album::geo::CityMatch> city_for(double lat, double lng,
                                                    double radius) const override {
    // The first town within the radius wins, not the nearest. That is enough while the radius
    // stays well below the distance between towns.
    for (std::size_t i = 0; i < std::size(kTowns); ++i) {
      if (qor_album::geo::distance_km(lat, lng, kTowns[i].lat, kTowns[i].lng) <= radius)
        return qor_album::geo::CityMatch{kTowns[i].name, i, 0};
    }
    return std::nullopt;
  }

 private:
  std::vector<qor_album::geo::Country> countries_{{"fr", "France", "EU"}};
};

inline qor_record::ids::PersonId person(std::uint8_t n) {
  qor_record::ids::PersonId p;
  p.bytes.fill(n);
  return p;
}

}  // namespace qor_album::list::test
