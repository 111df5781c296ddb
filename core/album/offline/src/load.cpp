// Building the geocoder from its documents: outlines paired with their boxes,
// the 10-degree buckets of the country parts, the decoded world grid and the
// 1-degree cells of cities and towns. Everything a query later trusts (list
// lengths, indexes, positions, box ranges) is checked here, once.

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "qor/album/offline/documents.hpp"
#include "qor/album/offline/offline.hpp"
#include "try.hpp"

namespace qor_album::offline {
namespace {

constexpr double kRadians = std::numbers::pi / 180;
// Ceiling on the decoded grid: it bounds the memory that a short run list can ask for and keeps
// the row offsets well inside 32 bits.
constexpr std::uint64_t kMaxCells = 10'000'000;

std::unexpected<GeoDataError> refuse(std::string message) {
  return std::unexpected(GeoDataError{std::move(message)});
}

// The comparisons are written so that NaN fails. West may exceed east. from_json relies on these
// ranges when it turns box edges into bucket numbers.
bool box_in_range(const Box& b) {
  const auto lng_ok = [](double v) { return v >= -180 && v <= 180; };
  const auto lat_ok = [](double v) { return v >= -90 && v <= 90; };
  return lng_ok(b[0]) && lat_ok(b[1]) && lng_ok(b[2]) && lat_ok(b[3]);
}

// Positions are thousandths of a degree: latitude within ±90°, longitude
// within ±360° (a longitude past ±180 still names its cell).
bool positions_in_range(std::span<const std::int64_t> lat, std::span<const std::int64_t> lng) {
  // Reads lng at lat's positions, so callers compare the list lengths first.
  for (std::size_t i = 0; i < lat.size(); ++i) {
    if (lat[i] < -90'000 || lat[i] > 90'000 || lng[i] < -360'000 || lng[i] > 360'000) return false;
  }
  return true;
}

// -90 gives band 0 and 89.999 gives 17, but 90 itself gives 18, one past the last. Columns do the
// same at 180, which is why from_json lowers the upper edges first.
int floor_band(double degrees) { return static_cast<int>(std::floor((degrees + 90) / 10)); }
int floor_column(double degrees) { return static_cast<int>(std::floor((degrees + 180) / 10)); }

}  // namespace

Part::Part(const Polygon& rings_degrees, const Box& box, std::int32_t number)
    : west(box[0]), south(box[1]), east(box[2]), north(box[3]), number(number) {
  rings.reserve(rings_degrees.size());
  for (const auto& r : rings_degrees) {
    auto& out = rings.emplace_back();
    // A ring with no edge stays as an empty entry, so the rings keep their positions.
    if (r.size() < 2) continue;
    out.reserve(r.size() - 1);
    // Stops one short to drop the closing point: a square stored as five points leaves four
    // corners.
    for (std::size_t i = 0; i + 1 < r.size(); ++i)
      out.push_back({r[i][0] * kRadians, r[i][1] * kRadians});
  }
  // Works on the finished rings, so it has to follow the loop.
  init_turning();
}

// With all offsets zero, at() answers every key with an empty span until places are loaded.
CellIndex::CellIndex() : starts_(kCells + 1, 0) {}

// Floors instead of truncating, so that -500 (half a degree south) falls in band -1 and not in
// band 0 with +500. Latitude 48857 and longitude 2352 give band 48 and column 2, hence (48 + 90) *
// 360 + 182 = 49862. Latitude 90000 takes a row of its own, the 181st.
std::size_t CellIndex::key_of(std::int64_t lat, std::int64_t lng) {
  const auto band = static_cast<std::int64_t>(std::floor(static_cast<double>(lat) / 1000.0));
  const auto column = static_cast<std::int64_t>(std::floor(static_cast<double>(lng) / 1000.0));
  // Makes column 0 start at -180° and folds full turns: 180 and -180 both give 0, while 0, 360 and
  // -360 give 180. The remainder keeps the sign of its left side, hence the correction for columns
  // below -540.
  auto wrapped = (column + 540) % 360;
  if (wrapped < 0) wrapped += 360;
  return static_cast<std::size_t>((band + 90) * 360 + wrapped);
}

// A counting sort: count the places per cell one slot ahead, sum the counts into offsets, then
// place the indexes. Places in cells 5, 2 and 5 give the items 1, 0, 2, with cell 2 at offset 0
// and cell 5 at offsets 1 to 2. Going through the places in order keeps each cell ascending.
CellIndex::CellIndex(std::span<const std::int64_t> lat, std::span<const std::int64_t> lng)
    : starts_(kCells + 1, 0), items_(lat.size()) {
  for (std::size_t i = 0; i < lat.size(); ++i) ++starts_[key_of(lat[i], lng[i]) + 1];
  for (std::size_t k = 0; k < kCells; ++k) starts_[k + 1] += starts_[k];
  // The write positions advance in a copy, because at() needs starts_ unchanged as the bounds of
  // each cell.
  auto next = starts_;
  for (std::size_t i = 0; i < lat.size(); ++i) {
    items_[next[key_of(lat[i], lng[i])]++] = static_cast<std::uint32_t>(i);
  }
}

std::span<const std::uint32_t> CellIndex::at(std::size_t key) const {
  if (key >= kCells) return {};
  return std::span(items_).subspan(starts_[key], starts_[key + 1] - starts_[key]);
}

// Buckets are stored column by column, the same formula that from_json fills them with. Numbers
// outside the grid give an empty span.
std::span<const std::uint32_t> OfflineGeo::bucket(int band, int column) const {
  if (band < 0 || band >= kBands || column < 0 || column >= kColumns) return {};
  return country_buckets_[static_cast<std::size_t>(column * kBands + band)];
}

// Parses all six documents, checks them against each other and only then fills geo. A refusal
// returns the error alone, so no caller sees a partly built geocoder.
std::expected<OfflineGeo, GeoDataError> OfflineGeo::from_json(
    std::string_view world_text, std::string_view cities_text, std::string_view outlines_text,
    std::string_view us_states_text, std::string_view bounds_text, std::string_view admin1_text) {
  QOR_TRY(world, parse_world(world_text));
  QOR_TRY(cities, parse_cities(cities_text));
  QOR_TRY(outlines, parse_topology("outlines.json", outlines_text));
  QOR_TRY(us_states, parse_topology("us-states.json", us_states_text));
  QOR_TRY(bounds, parse_bounds(bounds_text));
  QOR_TRY(admin1, parse_admin1(admin1_text));

  const auto n_countries = static_cast<std::int64_t>(world.countries.size());
  // The negated comparison also catches NaN; infinity is above 0 and needs its own test.
  if (!(world.step > 0) || !std::isfinite(world.step)) {
    return refuse("world.json: step must be a positive number");
  }
  if (world.us_index < 0 || world.us_index >= n_countries) {
    return refuse("world.json: usIndex names no country");
  }
  const std::size_t n = cities.names.size();
  if (cities.lat.size() != n || cities.lng.size() != n || cities.country.size() != n ||
      cities.pop.size() != n) {
    return refuse("cities.json: lists differ in length");
  }
  // CellIndex stores positions as 32-bit numbers, so a longer list could not be indexed.
  if (n > std::numeric_limits<std::uint32_t>::max()) return refuse("cities.json: too many cities");
  for (const auto c : cities.country) {
    if (c < -1 || c >= n_countries) return refuse("cities.json: a country index is out of range");
  }
  if (!positions_in_range(cities.lat, cities.lng))
    return refuse("cities.json: a position is out of range");
  for (const auto* list : {&bounds.countries, &bounds.states}) {
    if (!std::all_of(list->begin(), list->end(), box_in_range)) {
      return refuse("bounds.json: a box is out of range");
    }
  }

  OfflineGeo geo;

  // A code listed twice keeps its later index.
  std::unordered_map<std::string, std::int32_t> index_of;
  for (std::size_t i = 0; i < world.countries.size(); ++i) {
    index_of[world.countries[i].code] = static_cast<std::int32_t>(i);
  }

  QOR_TRY(country_shapes, shapes(outlines, "countries"));
  // Boxes carry no owner; they are matched to polygons purely by order. Only the polygons of kept
  // shapes advance the counter, so an outline whose id is no text or no listed code takes no box.
  std::size_t next_box = 0;
  for (const auto& shape : country_shapes) {
    if (!shape.id.is_string()) continue;
    const auto found = index_of.find(shape.id.get_ref<const std::string&>());
    if (found == index_of.end()) continue;
    for (const auto& polygon : shape.polygons) {
      if (next_box >= bounds.countries.size())
        return refuse("bounds.json has too few country parts");
      geo.country_parts_.emplace_back(polygon, bounds.countries[next_box++], found->second);
    }
  }

  QOR_TRY(state_shapes, shapes(us_states, "states"));
  next_box = 0;
  for (const auto& shape : state_shapes) {
    const auto& id = shape.id;
    // Accepts a whole number that fits 32 signed bits. The sign kinds are tested apart because a
    // large unsigned value read as signed could turn negative and slip through. Unlike a country
    // without a known code, a state without a number refuses the whole load.
    const bool integral = (id.is_number_integer() && !id.is_number_unsigned() &&
                           id.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                           id.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()) ||
                          (id.is_number_unsigned() &&
                           id.get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max());
    if (!integral) return refuse("a US state outline has no number");
    const auto number = static_cast<std::int32_t>(id.get<std::int64_t>());
    for (const auto& polygon : shape.polygons) {
      if (next_box >= bounds.states.size()) return refuse("bounds.json has too few state parts");
      geo.state_parts_.emplace_back(polygon, bounds.states[next_box++], number);
    }
  }

  // Buckets: a part enters each 10-degree bucket its box touches, at most
  // once per longitude span, so every list stays in ascending order.
  geo.country_buckets_.assign(kBands * kColumns, {});
  for (std::size_t k = 0; k < geo.country_parts_.size(); ++k) {
    const auto& p = geo.country_parts_[k];
    const int first_band = floor_band(p.south);
    // Lowered so that a box reaching the pole ends in band 17. A box that lies wholly at 90 then
    // starts in band 18 and is skipped by the next test.
    const int last_band = floor_band(std::min(p.north, 89.999));
    if (first_band > last_band) continue;
    std::array<std::pair<double, double>, 2> spans{{{p.west, p.east}, {0, 0}}};
    std::size_t n_spans = 1;
    if (p.west > p.east) {
      // A box over 180° is split in two: west 170 and east -170 become 170 to 180 and -180 to
      // -170, which touch column 35 and columns 0 and 1.
      spans = {{{p.west, 180}, {-180, p.east}}};
      n_spans = 2;
    }
    for (std::size_t s = 0; s < n_spans; ++s) {
      const auto [lo, hi] = spans[s];
      const int last_column = floor_column(std::min(hi, 179.999));
      for (int column = floor_column(lo); column <= last_column; ++column) {
        for (int band = first_band; band <= last_band; ++band) {
          geo.country_buckets_[static_cast<std::size_t>(column * kBands + band)].push_back(
              static_cast<std::uint32_t>(k));
        }
      }
    }
  }

  // The world grid.
  std::uint64_t total = 0;
  geo.row_starts_.reserve(world.rows.size());
  geo.rows_.reserve(world.rows.size());
  for (const auto r : world.rows) {
    // Testing r alone first keeps total + r from wrapping around when a row claims a huge 64-bit
    // count.
    if (r > kMaxCells || total + r > kMaxCells)
      return refuse("world.json: the grid has too many cells");
    // Each row's start is the sum of the rows before it: rows of 3, 5 and 2 cells start at 0, 3
    // and 8, with 10 cells in total.
    geo.row_starts_.push_back(static_cast<std::uint32_t>(total));
    geo.rows_.push_back(static_cast<std::uint32_t>(r));
    total += r;
  }
  geo.cells_.assign(total, 0);
  std::size_t at = 0;
  // Runs are pairs of value and count. With 6 cells, the runs 7, 3, 9, 2 give 7 7 7 9 9 and a last
  // cell left at 0. A count past the end is cut to the cells that remain, and a value without a
  // count is ignored.
  for (std::size_t i = 0; i + 1 < world.runs.size() && at < total; i += 2) {
    const std::size_t count = std::min<std::size_t>(world.runs[i + 1], total - at);
    std::fill_n(geo.cells_.begin() + static_cast<std::ptrdiff_t>(at), count, world.runs[i]);
    at += count;
  }
  for (const auto v : geo.cells_) {
    // From 2 up to the state base a value means country v - 2, and from the base on it means state
    // v - base; 0 and 1 pass without naming either. With 250 countries and a base of 300, 251 is
    // the last country, 252 is refused and 300 is state 0.
    const bool names_one =
        v < 2 || (v < world.state_base ? v - 2 < world.countries.size()
                                       : v - world.state_base < world.states.size());
    if (!names_one) return refuse("world.json: a grid value names no country");
  }

  // Has to come before the move below, which empties the lists it reads.
  geo.city_cells_ = CellIndex(cities.lat, cities.lng);
  geo.cities_ = std::move(cities);
  geo.city_cos_.reserve(geo.cities_.lat.size());
  for (const auto lat : geo.cities_.lat)
    geo.city_cos_.push_back(std::cos(static_cast<double>(lat) / 1000.0 * (std::numbers::pi / 180)));
  geo.towns_ = std::move(admin1.towns);
  geo.regions_.reserve(admin1.regions.size());
  for (auto& [code, name] : admin1.regions) geo.regions_.emplace(code, std::move(name));
  geo.step_ = world.step;
  geo.us_index_ = world.us_index;
  geo.state_base_ = world.state_base;
  geo.countries_ = std::move(world.countries);
  geo.state_names_ = std::move(world.states);
  return geo;
}

// Takes the geocoder by value and hands it back, so a refusal also gives up the one moved in. A
// second call replaces the towns and their cells together.
std::expected<OfflineGeo, GeoDataError> OfflineGeo::with_small_towns(OfflineGeo geo,
                                                                     std::string_view text) {
  QOR_TRY(towns, parse_small_towns(text));
  const std::size_t n = towns.names.size();
  if (towns.lat.size() != n || towns.lng.size() != n) {
    return refuse("small-towns.json: lists differ in length");
  }
  if (n > std::numeric_limits<std::uint32_t>::max())
    return refuse("small-towns.json: too many towns");
  if (!positions_in_range(towns.lat, towns.lng)) {
    return refuse("small-towns.json: a position is out of range");
  }
  // Built from the lists before they are moved away; items in the cells are positions in
  // small_towns_, so the two must change together.
  geo.town_cells_ = CellIndex(towns.lat, towns.lng);
  geo.small_towns_ = std::move(towns);
  return geo;
}

// Works like with_small_towns, but builds no cell index, so it sets no limit on the number of
// places.
std::expected<OfflineGeo, GeoDataError> OfflineGeo::with_known_places(OfflineGeo geo,
                                                                      std::string_view text) {
  QOR_TRY(places, parse_known_places(text));
  const std::size_t n = places.names.size();
  if (places.lat.size() != n || places.lng.size() != n || places.km.size() != n) {
    return refuse("known-places.json: lists differ in length");
  }
  if (!positions_in_range(places.lat, places.lng)) {
    return refuse("known-places.json: a position is out of range");
  }
  geo.known_places_ = std::move(places);
  return geo;
}

}  // namespace qor_album::offline
