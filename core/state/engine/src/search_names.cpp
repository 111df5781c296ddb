/*
 * Finds photos by the name of a place or an album, comparing trimmed, lower-cased text by
 * substring. Photo positions are grouped into small grid cells, and place names are looked up once
 * per cell through a callback, so photos taken close together share one lookup. The engine methods
 * at the end gather what the search needs, such as the photo spots, the geocoder or the albums,
 * and return the first failure they meet. The geocoder is loaded on first use and then shared.
 */
#include "qor/state/engine/search_names.hpp"

#include <cmath>
#include <map>
#include <unordered_set>

#include "qor/album/offline/offline.hpp"
#include "qor/state/albums/album_set.hpp"
#include "qor/state/engine/engine_state.hpp"
#include "qor/text/case.hpp"
#include "qor/text/properties.hpp"

namespace qor_state {
namespace search_names {

std::string query_text(std::string_view typed) {
  return qor_text::to_lower(qor_text::trim_white_space(typed));
}

// Gathers names from narrow to wide: city, region, larger city, small town, country. The same name
// may appear twice, which does no harm to a substring search. An empty result means that nothing
// was found for the position.
std::vector<std::string> names_of_spot(const qor_album::geo::Geo& geo, double lat, double lng) {
  std::vector<std::string> names;
  auto add = [&](std::string_view name) { names.push_back(query_text(name)); };
  std::optional<std::int32_t> country;
  if (auto city = geo.city_for(lat, lng, 45.0)) {
    add(city->name);
    if (auto region = geo.region(city->index)) add(region->name);
    if (auto larger = geo.city_of(city->index)) add(larger->name);
    if (city->country && *city->country >= 0) country = city->country;
  }
  if (auto town = geo.small_town_near(lat, lng, 30.0)) add(*town);
  // The city's own country wins; otherwise the position is looked up, and country_near is the last
  // resort. A negative index counts as no country.
  if (!country) country = geo.country_at(lat, lng);
  if (!country || *country < 0) country = geo.country_near(lat, lng);
  if (!country || *country < 0) return names;
  const auto countries = geo.countries();
  // Negative values have returned above, so the cast cannot wrap round to a huge index.
  if (static_cast<std::size_t>(*country) < countries.size())
    add(countries[static_cast<std::size_t>(*country)].name);
  return names;
}

// A cell is 0.01 degree on each side: 48.8566, 2.3522 becomes 4886, 235.
std::pair<std::int64_t, std::int64_t> name_cell(double lat, double lng) {
  // std::llround rounds halves away from zero.
  return {std::llround(lat * 100.0), std::llround(lng * 100.0)};
}

std::vector<qor_record::ids::Hash32> photos_named(
    std::span<const qor_library::index::PhotoSpot> spots, std::string_view query,
    const NamesOf& names_of) {
  // The first spot met in a cell decides for the whole cell, with names looked up at that spot's
  // exact position.
  std::map<std::pair<std::int64_t, std::int64_t>, bool> cells;
  std::vector<qor_record::ids::Hash32> out;
  for (const auto& spot : spots) {
    // Positions are stored as degrees times ten million: 488566000 is 48.8566.
    const double lat = static_cast<double>(spot.lat_e7) / 10'000'000.0;
    const double lng = static_cast<double>(spot.lon_e7) / 10'000'000.0;
    const auto cell = name_cell(lat, lng);
    auto it = cells.find(cell);
    if (it == cells.end()) {
      bool match = false;
      const auto names = names_of(lat, lng);
      if (!names.empty()) {
        // An empty query matches a spot that has at least one name; a spot without names never
        // matches.
        match = query.empty();
        for (const auto& n : names) match = match || n.find(query) != std::string::npos;
      }
      it = cells.emplace(cell, match).first;
    }
    if (it->second) out.push_back(spot.hash);
  }
  return out;
}

std::vector<qor_record::ids::Hash32> photos_in_albums(
    std::span<const ::qor_album::rows::AlbumRow> rows, std::string_view query) {
  // A set, because a photo may be in several matching albums and must be returned once. The order
  // of the result is therefore unspecified.
  std::unordered_set<qor_record::ids::Hash32> found;
  for (const auto& row : rows) {
    if (query_text(row.name).find(query) == std::string::npos) continue;
    for (const auto& [hash, estimated] : row.photos) found.insert(hash);
  }
  return {found.begin(), found.end()};
}

}  // namespace search_names

std::expected<std::shared_ptr<const qor_album::geo::Geo>, std::string> EngineState::geocoder()
    const {
  // A failed load also uses up the once-flag, so later calls return the same stored error without
  // trying again.
  std::call_once(geo_once_, [this] {
    auto loaded = qor_album::offline::OfflineGeo::bundled_shared();
    if (loaded)
      geo_ = std::move(*loaded);
    else
      geo_error_ = loaded.error().display();
  });
  if (!geo_) return std::unexpected(geo_error_);
  return geo_;
}

std::expected<std::vector<qor_record::ids::Hash32>, ApiError> EngineState::photos_in_place_named(
    std::string_view typed) const {
  const std::string query = search_names::query_text(typed);
  auto library = this->library();
  if (!library) return std::unexpected(std::move(library.error()));
  auto spots = library->photo_spots();
  if (!spots) return std::unexpected(ApiError::from(spots.error()));
  auto geo = geocoder();
  if (!geo) return std::unexpected(ApiError::internal(geo.error()));
  const auto& g = **geo;
  // The reference stays valid because the local geo holds the shared pointer until the search
  // returns.
  return search_names::photos_named(*spots, query, [&g](double lat, double lng) {
    return search_names::names_of_spot(g, lat, lng);
  });
}

std::expected<std::vector<qor_record::ids::Hash32>, ApiError> EngineState::photos_in_albums_named(
    std::string_view typed) {
  const std::string query = search_names::query_text(typed);
  auto set = albums_of(true);
  if (!set) return std::unexpected(std::move(set.error()));
  return search_names::photos_in_albums((*set)->rows, query);
}

std::expected<std::vector<qor_record::ids::Hash32>, ApiError> EngineState::photos_in_place_id(
    std::string_view id) {
  auto answer = globe(std::nullopt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto it = answer->places->find(std::string(id));
  // An unknown id gives an empty list, not an error.
  if (it == answer->places->end()) return std::vector<qor_record::ids::Hash32>{};
  return it->second;
}

}  // namespace qor_state
