#pragma once
// Automatic albums from the family's trips: one album per region a trip
// touched, or, for a long trip, one per place where the family spent its
// time; named after a well-known place, a town or the region through the
// trip rule's name template, parts numbered, equal names told apart, and
// runs of photos at one place listed inside an album that is not split.
// Pure computation over its arguments.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "qor/album/family/family.hpp"
#include "qor/album/geo/geo.hpp"
#include "qor/album/journey/journey.hpp"

namespace qor_album::albums {

using family::TripPhoto;
using family::Why;

// Day of the month (1–31) of a photo's local date, from its id and time.
using LocalDay = std::function<std::uint32_t(std::int64_t id, std::int64_t t)>;

struct AlbumOptions {
  std::string name_template = "{year}-{month} {place}";
  LocalDay local_day;
  std::set<std::int64_t> keep_whole;  // trip indexes not split even when splitting is on
  std::uint64_t long_days = 5;
  double group_km = 40.0;
  bool split = true;
};

// How a trip was treated.
enum class Split : std::uint8_t { Short = 0, ByPlace = 1, NotSplit = 2, KeptWhole = 3 };

// How a split trip's sites were grouped; None for region grouping and for
// every album of a trip that gives more than one.
enum class Spread : std::uint8_t { One = 0, Close = 1, NoAnchor = 2, Wide = 3, None = 255 };

// Consecutive photos at one place inside an album.
struct PlaceRun {
  std::string place;  // the place group's name; empty when it has none
  std::string name;   // the album name the template gives for this run
  std::int64_t start = 0, end = 0;
  std::uint64_t count = 0;
  std::size_t group = 0;  // the place group within the trip
  bool operator==(const PlaceRun&) const = default;
};

struct Album {
  std::string name;
  std::string code;                 // "AE.03", "fr" or empty
  std::vector<std::size_t> people;  // ascending
  std::vector<TripPhoto> photos;    // by (time, id)
  std::vector<PlaceRun> runs;
  std::string place_id;  // "town:<city>", "at:<lat>,<lng>" or empty
  std::int64_t start = 0, end = 0;
  std::size_t trip = 0;
  std::size_t part = 0, parts = 0;
  Split split = Split::Short;
  Spread spread = Spread::None;
};

// A placed photo of a trip.
struct Item {
  std::int64_t id = 0;
  Why why;
  const journey::Place* place = nullptr;
};

// The photos of one future album.
struct Group {
  std::string key;
  std::string code;
  std::string name;
  std::vector<const journey::Place*> places;  // one per placed photo
  std::vector<TripPhoto> photos;
  const journey::Place* centre = nullptr;  // the place that opened the group
  Spread spread = Spread::None;
};

struct RegionKey {
  std::string key, code, name;
  bool operator==(const RegionKey&) const = default;
};

using PhotosById = std::unordered_map<std::int64_t, const family::FamilyPhoto*>;

std::vector<Album> albums_with(const family::FamilyTrips& trips,
                               std::span<const family::FamilyPhoto> photos, const geo::Geo& geo,
                               const journey::LocalMonth& local_month, const AlbumOptions& options);

// Sites of one country within min(group_km, 6) km, weighty ones joined
// within group_km, the others following their nearest weighty site.
std::vector<Group> groups_by_place(std::span<const Item> items, const PhotosById& photos,
                                   const geo::Geo& geo, double group_km);

// "r:" and the division, else "c:" and the country, else "p:" and the
// place's position as the bits of its two doubles.
RegionKey region_of(const journey::Place& place, const geo::Geo& geo);

std::string group_name(const Group& group, bool by_place, const geo::Geo& geo);

// "town:" and the place's city, else "at:" and its latitude and longitude
// with two decimals, written alike in every locale: these keys go into
// album ids that every computer must derive the same.
std::string place_key(const journey::Place& place);

// The town with the most photos among the places, else the small town near
// the busiest place.
std::optional<std::string> main_town(std::span<const journey::Place* const> places,
                                     const geo::Geo& geo);

}  // namespace qor_album::albums
