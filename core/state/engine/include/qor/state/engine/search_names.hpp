#pragma once
// Finding photos by the names of the places they were taken at: a typed
// text against the city, region, town and country names of each photo's
// spot. Photos within one 0.01° cell (about 1 km) share one answer, so
// the geocoder is asked once per cell, not once per photo.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/album/geo/geo.hpp"
#include "qor/album/rows/row.hpp"
#include "qor/library/index/photo_filter.hpp"

namespace qor_state::search_names {

// Trimmed of Unicode white space, then in Unicode lower case.
std::string query_text(std::string_view typed);

// The names of a spot, each trimmed and lower-cased: the city within
// 45 km, its region and the larger city it belongs to, a small town
// within 30 km, then the country.
std::vector<std::string> names_of_spot(const qor_album::geo::Geo& geo, double lat, double lng);

// (latitude × 100, longitude × 100), each rounded half away from zero.
std::pair<std::int64_t, std::int64_t> name_cell(double lat, double lng);

using NamesOf = std::function<std::vector<std::string>(double lat, double lng)>;
// The photos of `spots`, in their order, whose spot has a name holding
// `query` (already made by `query_text`); an empty query matches every
// spot with a name.
std::vector<qor_record::ids::Hash32> photos_named(
    std::span<const qor_library::index::PhotoSpot> spots, std::string_view query,
    const NamesOf& names_of);

// The photos of every album whose name, trimmed and lower-cased, holds
// `query` (already made by `query_text`), each once, in no set order.
std::vector<qor_record::ids::Hash32> photos_in_albums(
    std::span<const ::qor_album::rows::AlbumRow> rows, std::string_view query);

}  // namespace qor_state::search_names
