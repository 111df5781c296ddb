/*
 * Builds a journey in numbered steps, each reading what earlier ones stored. Valid photos are
 * sorted by time, keyed into drafts, merged by distance and made into places; the home candidates
 * among them feed HomeFinder, whose answer for a day drives trips, home moves and the replay.
 * Photos, places and trips refer to each other by index, so these vectors must keep their order
 * once filled. The replay gives places their steps, which arcs and country steps then read, so
 * those come last. Trips reach the result only through close_trip.
 */
#include "qor/album/journey/journey.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <set>
#include <unordered_map>

namespace qor_album::journey {
namespace {

using geo::distance_km;

constexpr std::int64_t kDayMs = 86'400'000;
// The mean length of a month in days, so a bucket is about a month but does not follow the
// calendar.
constexpr double kMonthDays = 30.44;

// A group of photos under one place key: a place in the making.
struct Draft {
  // Starts with "c" for a city close by, "n" for a farther city plus a grid cell, or "x" for a
  // cell alone. The place's id is hashed from it, and build_journey_with tests the first letter.
  std::string key;
  std::optional<std::size_t> city;
  std::string name;
  std::vector<std::size_t> photos;
  // Sums, not means, so that merging two groups is a plain addition.
  double lat_sum = 0, lng_sum = 0;
  std::int32_t country = -1;
  bool merged = false;

  // drafts_of puts a photo into a group as soon as it creates it, so the size is never zero here.
  double lat() const { return lat_sum / static_cast<double>(photos.size()); }
  double lng() const { return lng_sum / static_cast<double>(photos.size()); }
};

// NaN needs the isfinite test, since each range comparison with it is false and would let it pass.
// Coordinates within 0.0001 degrees of 0, 0 count as no position, and a time must lie after 1970
// began.
bool kept(const RawPhoto& p) {
  if (!std::isfinite(p.lat) || !std::isfinite(p.lng) || std::abs(p.lat) > 90 ||
      std::abs(p.lng) > 180)
    return false;
  if (std::abs(p.lat) <= 0.0001 && std::abs(p.lng) <= 0.0001) return false;
  return p.t > 0;
}

// Floor keeps days before 1970 in buckets of their own: day 30 is in bucket 0, day 31 in bucket 1,
// day -1 in bucket -1.
std::int64_t month_bucket(std::int64_t day) {
  return static_cast<std::int64_t>(std::floor(static_cast<double>(day) / kMonthDays));
}

double place_distance(const Place& a, const Place& b) {
  return distance_km(a.lat, a.lng, b.lat, b.lng);
}

// Empty for -1 or an index outside the list; callers take that as having no name.
std::string country_name(const geo::Geo& geo, std::int32_t country) {
  const auto countries = geo.countries();
  if (country < 0 || static_cast<std::size_t>(country) >= countries.size()) return {};
  return countries[static_cast<std::size_t>(country)].name;
}

// Step 2: each photo's key and group, groups numbered by their first photo.
std::vector<Draft> drafts_of(const std::vector<Photo>& photos, const geo::Geo& geo) {
  std::vector<Draft> drafts;
  std::unordered_map<std::string, std::size_t> by_key;
  for (std::size_t i = 0; i < photos.size(); ++i) {
    const auto& p = photos[i];
    Draft d;
    if (auto city = geo.city_for(p.lat, p.lng, 45)) {
      d.key = "c" + std::to_string(city->index);
      d.name = city->name;
      d.country = city->country.value_or(-1);
      d.city = city->index;
    } else {
      // Cells are about 25 km a side, with 111 km to a degree: latitude 48 gives 48 * 111 / 25 =
      // 213.12, so row 213. The cosine shrinks a degree of longitude in the same way for the
      // column.
      const auto row = static_cast<std::int64_t>(std::floor(p.lat * 111 / 25));
      const auto column = static_cast<std::int64_t>(
          std::floor(p.lng * 111 * std::cos(p.lat * std::numbers::pi / 180) / 25));
      const auto cell = std::to_string(row) + ":" + std::to_string(column);
      if (auto near = geo.city_for(p.lat, p.lng, 160)) {
        d.key = "n" + std::to_string(near->index) + ":" + cell;
        d.name = "Near " + near->name;
        d.country = near->country.value_or(-1);
        d.city = near->index;
      } else {
        d.key = "x" + cell;
      }
    }
    // The key is copied into the map before d is moved away, and drafts.size() is the index the
    // new group will get.
    auto [it, fresh] = by_key.try_emplace(d.key, drafts.size());
    if (fresh) drafts.push_back(std::move(d));
    auto& group = drafts[it->second];
    group.photos.push_back(i);
    group.lat_sum += p.lat;
    group.lng_sum += p.lng;
  }
  return drafts;
}

// A grid over space for the groups' centres, so that a group meets only
// the groups near it instead of every earlier one. A centre is a point of
// the sphere of distance_km's radius in three dimensions: the straight line
// between two points is never longer than the arc distance_km measures, so
// a centre less than 6 km away lies in one of the 27 cells around a point's
// own cell when cells are 8 km wide (the rest is room for rounding).
class CentreGrid {
 public:
  // Each axis runs from -797 to 796 cells, so adding 1024 makes it positive, even with an offset
  // of one, and it fits in 21 bits. The three numbers then share one 64-bit key without
  // overlapping. At latitude 0 and longitude 0 the x axis gives 6371 / 8 = 796.4, stored as 1820.
  static std::uint64_t cell_of(double lat, double lng, int dx = 0, int dy = 0, int dz = 0) {
    constexpr double radians = std::numbers::pi / 180;
    constexpr double radius = 6371, width = 8;
    const double phi = lat * radians, lambda = lng * radians;
    const auto at = [&](double v, int d) {
      return static_cast<std::uint64_t>(static_cast<std::int64_t>(std::floor(v / width)) + d +
                                        1024) &
             0x1FFFFF;
    };
    return at(radius * std::cos(phi) * std::cos(lambda), dx) << 42 |
           at(radius * std::cos(phi) * std::sin(lambda), dy) << 21 | at(radius * std::sin(phi), dz);
  }
  void add(std::uint64_t cell, std::size_t position) { cells_[cell].push_back(position); }
  // The caller must pass the cell the position was last added to; with another cell the old one
  // stays in the grid.
  void remove(std::uint64_t cell, std::size_t position) { std::erase(cells_[cell], position); }
  const std::vector<std::size_t>* at(std::uint64_t cell) const {
    const auto it = cells_.find(cell);
    return it == cells_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells_;
};

// Step 3: groups whose centres lie under 6 km apart become one, the larger
// taking the smaller; centres move as groups grow. Of the groups before it
// that are not merged, the first in the order under 6 km away takes a
// group: the grid holds exactly those groups, each in the cell of its
// centre now, and the first of them is the one of the lowest position.
std::vector<std::size_t> group_places(std::vector<Draft>& drafts) {
  std::vector<std::size_t> order(drafts.size());
  // From here on, the grid, cell and taker hold positions in this order, not draft indexes; a
  // draft is reached through order[position].
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorted once by the original sizes; groups that grow by merging keep their position. The stable
  // sort leaves equal sizes in first-photo order.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return drafts[a].photos.size() > drafts[b].photos.size();
  });
  CentreGrid grid;
  // The cell each group was last filed under, needed to take it out again when its centre moves.
  std::vector<std::uint64_t> cell(order.size());
  if (!order.empty()) {
    // The largest group has none before it that could take it, so it enters the grid without a
    // search.
    cell[0] = CentreGrid::cell_of(drafts[order[0]].lat(), drafts[order[0]].lng());
    grid.add(cell[0], 0);
  }
  for (std::size_t i = 1; i < order.size(); ++i) {
    auto& g = drafts[order[i]];
    const double lat = g.lat(), lng = g.lng();
    std::optional<std::size_t> taker;
    for (int dx = -1; dx <= 1; ++dx)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dz = -1; dz <= 1; ++dz) {
          const auto* near = grid.at(CentreGrid::cell_of(lat, lng, dx, dy, dz));
          if (near == nullptr) continue;
          for (const auto j : *near) {
            // Cells are met in no useful order, so a lower position found later must still replace
            // the taker; higher ones need no distance.
            if (taker && *taker < j) continue;
            const auto& other = drafts[order[j]];
            if (distance_km(lat, lng, other.lat(), other.lng()) < 6) taker = j;
          }
        }
    if (!taker) {
      cell[i] = CentreGrid::cell_of(lat, lng);
      grid.add(cell[i], i);
      continue;
    }
    auto& other = drafts[order[*taker]];
    other.photos.insert(other.photos.end(), g.photos.begin(), g.photos.end());
    other.lat_sum += g.lat_sum;
    other.lng_sum += g.lng_sum;
    // The draft stays in the vector with its photos copied, so indexes remain valid. Readers must
    // skip merged drafts, or those photos would count twice.
    g.merged = true;
    // The taker's centre has moved towards the group it took, and later groups can only find it if
    // it is filed under its present cell.
    const auto moved = CentreGrid::cell_of(other.lat(), other.lng());
    if (moved != cell[*taker]) {
      grid.remove(cell[*taker], *taker);
      cell[*taker] = moved;
      grid.add(moved, *taker);
    }
  }
  return order;
}

// Hashes the key, not the position, so the id does not depend on how places are numbered. The mask
// leaves 48 bits, exactly 12 hex digits.
std::string place_id(std::string_view key) {
  char text[16];
  std::snprintf(text, sizeof text, "p%012llx",
                static_cast<unsigned long long>(fnv1a64(key) & 0xFFFF'FFFF'FFFFULL));
  return text;
}

// Step 5: the second place of a name becomes "name (2)", by first photo.
void name_apart(std::vector<Place>& places) {
  std::map<std::string, std::size_t> count;
  // Counted before renaming starts, so that changed names do not alter the counts. Three places of
  // one name become "X", "X (2)" and "X (3)".
  for (const auto& p : places) ++count[p.name];
  std::vector<std::size_t> order(places.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return places[a].first < places[b].first; });
  std::map<std::string, std::size_t> seen;
  for (const auto i : order) {
    const std::string name = places[i].name;
    if (count[name] < 2) continue;
    const auto n = ++seen[name];
    if (n > 1) places[i].name = name + " (" + std::to_string(n) + ")";
  }
}

// Sorted and without repeats, so the size of the result is the number of days with photos.
std::vector<std::int64_t> distinct_days(const std::vector<std::size_t>& photo_indexes,
                                        const std::vector<std::int64_t>& day_of) {
  std::vector<std::int64_t> days;
  days.reserve(photo_indexes.size());
  for (const auto i : photo_indexes) days.push_back(day_of[i]);
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());
  return days;
}

std::int64_t round_half_away(double v) { return static_cast<std::int64_t>(std::llround(v)); }

// Names the foreign countries in the order they were first visited: one gives "A", two "A & B",
// four "A, B +2". A trip within the home country is named after its one or two places with the
// most photos.
std::string trip_title(const OpenTrip& open, const std::vector<Place>& places,
                       const geo::Geo& geo) {
  const auto home_country = places[open.home].country;
  const auto n_countries = geo.countries().size();
  std::vector<std::int32_t> seen;
  std::vector<std::string> names;
  for (const auto i : open.places) {
    const auto c = places[i].country;
    if (c < 0 || std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
    seen.push_back(c);
    if (c != home_country && static_cast<std::size_t>(c) < n_countries)
      names.push_back(country_name(geo, c));
  }
  if (names.size() == 1) return names[0];
  if (names.size() == 2) return names[0] + " & " + names[1];
  if (names.size() >= 3)
    return names[0] + ", " + names[1] + " +" + std::to_string(names.size() - 2);
  // The counts are those of the whole place, not only of the photos taken on this trip.
  auto by_photos = open.places;
  std::stable_sort(by_photos.begin(), by_photos.end(), [&](std::size_t a, std::size_t b) {
    return places[a].photos.size() > places[b].photos.size();
  });
  if (by_photos.empty()) return {};
  if (by_photos.size() == 1) return places[by_photos[0]].name;
  return places[by_photos[0]].name + " & " + places[by_photos[1]].name;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// 15 degrees of longitude shift the time by one hour: 23:30 UTC on day 0 at longitude 15 is 00:30
// on day 1.
std::int64_t solar_day(std::int64_t t, double lng) {
  const double day = std::floor((static_cast<double>(t) + lng / 15 * 3'600'000) / 86'400'000);
  // Times within ±2^63 ms stay far inside the 64-bit range as days.
  return static_cast<std::int64_t>(day);
}

std::pair<std::int64_t, std::uint32_t> utc_month(std::int64_t t) {
  const auto d = utc_date(t);
  return {d.year, d.month};
}

UtcDate utc_date(std::int64_t t) {
  // Days since 1970 by floor division, then the civil calendar from days
  // (eras of 400 years).
  std::int64_t days = t / kDayMs;
  // Division truncates towards zero, so -1 ms would land on day 0; the step down puts it on day
  // -1, 31 December 1969.
  if (t % kDayMs < 0) --days;
  // Shifts the count to start at 1 March of year 0. With years starting in March, the leap day is
  // the last day of a year, and January and February belong to the year before, which the last
  // lines correct.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;  // 1–12
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, static_cast<std::uint32_t>(month - 1), static_cast<std::uint32_t>(day)};
}

// Each day adds one to its place's count in the month bucket. The days must be distinct per
// candidate, or a day would weigh more than once.
HomeFinder::HomeFinder(
    std::span<const std::pair<std::size_t, std::vector<std::int64_t>>> candidates) {
  for (const auto& [place, days] : candidates) {
    for (const auto day : days) {
      auto& list = table_[month_bucket(day)];
      auto it =
          std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == place; });
      if (it == list.end()) {
        list.emplace_back(place, 1);
      } else {
        ++it->second;
      }
    }
  }
  if (!candidates.empty()) fallback_ = static_cast<std::int64_t>(candidates.front().first);
}

// Answers are cached per month bucket, so days in the same bucket get the same home. The cache is
// written although the method is const, so threads sharing a finder need a lock.
std::int64_t HomeFinder::at(std::int64_t day) const {
  const std::int64_t b = month_bucket(day);
  if (auto hit = cache_.find(b); hit != cache_.end()) return hit->second;
  std::int64_t answer = -1;
  std::vector<std::pair<std::size_t, double>> scores;
  // The window grows from 6 to 18, 54, 162 and 486 months to each side and stops at the first one
  // holding a candidate's day.
  for (std::int64_t w = 6; w <= 1200 && answer < 0; w *= 3) {
    scores.clear();
    for (auto it = table_.lower_bound(b - w); it != table_.end() && it->first <= b + w; ++it) {
      // A month 3 away counts half and one 6 away a third: 4 days at distance 6 score 1.33 and
      // lose to 2 days in the month itself.
      const double weight = static_cast<double>(std::abs(it->first - b)) / 3 + 1;
      for (const auto& [place, count] : it->second) {
        auto s = std::find_if(scores.begin(), scores.end(),
                              [&](const auto& e) { return e.first == place; });
        if (s == scores.end()) s = scores.insert(scores.end(), {place, 0.0});
        s->second += static_cast<double>(count) * 1 / weight;
      }
    }
    double best = 0;
    for (const auto& [place, score] : scores) {
      // Strictly greater, so on a tie the place met first, in the earliest month of the window,
      // wins.
      if (score > best) {
        best = score;
        answer = static_cast<std::int64_t>(place);
      }
    }
  }
  if (answer < 0) answer = fallback_;
  cache_.emplace(b, answer);
  return answer;
}

void close_trip(std::optional<OpenTrip>& open, std::uint8_t ended, const std::vector<Place>& places,
                const geo::Geo& geo, std::uint64_t min_days, std::vector<Trip>& trips) {
  if (!open) return;
  OpenTrip o = std::move(*open);
  // Emptied before the length check, so a trip that is dropped does not stay open.
  open.reset();
  // Counts both end days: 2.4 days between first and last photo round to 2 and give 3, while 2.6
  // give 4.
  const std::int64_t days = round_half_away(static_cast<double>(o.end - o.start) / kDayMs) + 1;
  if (days < 1 || static_cast<std::uint64_t>(days) < min_days || o.places.empty()) return;
  const Place& home = places[o.home];
  Trip trip;
  trip.farthest = o.places.front();
  trip.farthest_km = place_distance(home, places[trip.farthest]);
  for (const auto i : o.places) {
    const double d = place_distance(home, places[i]);
    if (d > trip.farthest_km) {
      trip.farthest = i;
      trip.farthest_km = d;
    }
  }
  // The round trip: home to the first place, on through the places in the order first visited, and
  // back home.
  double km = place_distance(home, places[o.places.front()]);
  for (std::size_t i = 1; i < o.places.size(); ++i)
    km += place_distance(places[o.places[i - 1]], places[o.places[i]]);
  km += place_distance(places[o.places.back()], home);
  trip.km = km;
  trip.title = trip_title(o, places, geo);
  trip.start = o.start;
  trip.end = o.end;
  trip.home = o.home;
  trip.places = std::move(o.places);
  trip.photos = o.photos;
  trip.days = days;
  trip.ended = ended;
  trips.push_back(std::move(trip));
}

Journey build_journey(std::span<const RawPhoto> photos, const geo::Geo& geo,
                      const LocalMonth& local_month) {
  return build_journey_with(photos, geo, local_month, qor_album::rules::TripRules{});
}

Journey build_journey_with(std::span<const RawPhoto> raw, const geo::Geo& geo,
                           const LocalMonth& local_month,
                           const qor_album::rules::TripRules& rules) {
  Journey j;
  // 1. Photos.
  for (const auto& p : raw) {
    if (kept(p)) j.photos.push_back({p.id, p.t, p.lat, p.lng, 0});
  }
  // After this, index order is time order, which the later steps rely on when they use the first
  // or last index as the earliest or latest photo.
  std::stable_sort(j.photos.begin(), j.photos.end(),
                   [](const Photo& a, const Photo& b) { return a.t < b.t; });

  // 2–4. Keys, grouping, places.
  auto drafts = drafts_of(j.photos, geo);
  const auto order = group_places(drafts);
  for (const auto g : order) {
    auto& d = drafts[g];
    if (d.merged) continue;
    Place p;
    p.index = j.places.size();
    p.lat = d.lat();
    p.lng = d.lng();
    std::optional<std::int32_t> country = geo.country_at(p.lat, p.lng);
    // The country at the centre comes first. A "c" city's own country is next, while that of an
    // "n" city, being farther off, is used only if no country is near either.
    if (!country && d.key.starts_with('c') && d.country >= 0) country = d.country;
    if (!country) country = geo.country_near(p.lat, p.lng);
    p.country = country.value_or(d.country);
    p.name = !d.name.empty()                         ? d.name
             : !country_name(geo, p.country).empty() ? country_name(geo, p.country)
                                                     : "At sea";
    p.id = place_id(d.key);
    p.photos = std::move(d.photos);
    // A merge appends the other group's photos, so the indexes need sorting before front and back
    // are the first and last photo.
    std::sort(p.photos.begin(), p.photos.end());
    for (const auto i : p.photos) j.photos[i].place = p.index;
    p.first = j.photos[p.photos.front()].t;
    p.last = j.photos[p.photos.back()].t;
    p.state = geo.state_at(p.lat, p.lng).value_or(-1);
    p.city = d.city;
    j.places.push_back(std::move(p));
  }

  // 5. Equal names told apart.
  name_apart(j.places);

  // 6. Days.
  std::vector<std::int64_t> day_of(j.photos.size());
  // Uses each photo's own longitude, not the place's centre.
  for (std::size_t i = 0; i < j.photos.size(); ++i)
    day_of[i] = solar_day(j.photos[i].t, j.photos[i].lng);
  std::vector<std::vector<std::int64_t>> place_days(j.places.size());
  for (auto& p : j.places) {
    place_days[p.index] = distinct_days(p.photos, day_of);
    p.days = place_days[p.index].size();
  }
  std::vector<std::int64_t> days = day_of;
  std::sort(days.begin(), days.end());
  days.erase(std::unique(days.begin(), days.end()), days.end());

  // 7. Visits: a gap of 3 solar days or more starts a new one.
  for (auto& p : j.places) {
    for (std::size_t k = 0; k < p.photos.size(); ++k) {
      const auto i = p.photos[k];
      // Photos on days 10 and 12 share a visit; one on day 13 after day 10 starts a new one.
      if (k == 0 || day_of[i] - day_of[p.photos[k - 1]] >= 3)
        p.visits.push_back({j.photos[i].t, 0, {}});
      p.visits.back().end = j.photos[i].t;
      p.visits.back().photos.push_back(i);
    }
  }

  // 8. Home candidates.
  const double enough_days = std::max(0.06 * static_cast<double>(days.size()), 20.0);
  std::vector<std::pair<std::size_t, std::vector<std::int64_t>>> candidates;
  for (const auto& p : j.places) {
    // The second test asks for 90 days between the first and last photo, so one long stay with
    // many photo days does not make a home.
    if (static_cast<double>(p.days) >= enough_days && p.last - p.first >= 7'776'000'000) {
      candidates.emplace_back(p.index, place_days[p.index]);
    }
  }
  // Someone with few photos still needs a home, so the place with the most days stands in, the
  // earlier place on a tie.
  if (candidates.empty() && !j.places.empty()) {
    std::size_t most = 0;
    for (const auto& p : j.places) {
      if (p.days > j.places[most].days) most = p.index;
    }
    candidates.emplace_back(most, place_days[most]);
  }

  // 9–10. The home finder, the home and the kinds.
  const HomeFinder finder(candidates);
  // The home on the latest day is the present one; the other candidates become lived. Places
  // always hold a photo, so days is not empty here.
  j.home = j.places.empty() ? -1 : finder.at(days.back());
  for (const auto& [c, unused] : candidates) {
    auto& p = j.places[c];
    p.kind = static_cast<std::int64_t>(c) == j.home ? PlaceKind::home : PlaceKind::lived;
    // Homes have photos almost without gaps, so their visits are cut again by the photos' local
    // calendar month.
    p.visits.clear();
    std::pair<std::int64_t, std::uint32_t> month{};
    for (std::size_t k = 0; k < p.photos.size(); ++k) {
      const auto& photo = j.photos[p.photos[k]];
      const auto m = local_month(photo.id, photo.t);
      if (k == 0 || m != month) p.visits.push_back({photo.t, 0, {}});
      month = m;
      p.visits.back().end = photo.t;
      p.visits.back().photos.push_back(p.photos[k]);
    }
  }

  // 11. Trips, day by day.
  std::map<std::int64_t, std::vector<std::size_t>> photos_of_day;
  for (std::size_t i = 0; i < j.photos.size(); ++i) photos_of_day[day_of[i]].push_back(i);
  // Clamped first, since a larger unsigned value would turn negative in the cast and close each
  // trip at its next day.
  const auto join_gap = static_cast<std::int64_t>(
      std::min<std::uint64_t>(rules.join_gap_days, std::numeric_limits<std::int64_t>::max()));
  std::optional<OpenTrip> open;
  for (const auto& [day, of_day] : photos_of_day) {
    const std::int64_t h = finder.at(day);
    // The finder gives -1 only when it has no candidates, and then there is no home to be away
    // from.
    if (h < 0) break;
    const Place& home = j.places[static_cast<std::size_t>(h)];
    const auto is_away = [&](std::size_t i) {
      const Place& p = j.places[j.photos[i].place];
      // Present and former homes never count as away, whatever their distance.
      return p.kind == PlaceKind::visit && place_distance(p, home) > rules.away_km;
    };
    bool away = false, near = false;
    for (const auto i : of_day) (is_away(i) ? away : near) = true;
    if (open) {
      // The order decides the reason recorded: a changed home comes before a passed gap. With a
      // gap of 7, a trip last seen on day 10 goes on at day 17 and closes at day 18. After
      // closing, an away photo on the same day can open a new trip.
      if (open->home != static_cast<std::size_t>(h)) {
        close_trip(open, 2, j.places, geo, rules.min_days, j.trips);
      } else if (day - open->last_day > join_gap) {
        close_trip(open, 1, j.places, geo, rules.min_days, j.trips);
      } else if (near && !away) {
        close_trip(open, 0, j.places, geo, rules.min_days, j.trips);
      }
    }
    if (!away) continue;
    if (!open) {
      open = OpenTrip{};
      open->home = static_cast<std::size_t>(h);
      // The start is the day's first photo, even one taken at home before leaving, whereas the end
      // follows only away photos.
      open->start = j.photos[of_day.front()].t;
    }
    for (const auto i : of_day) {
      if (!is_away(i)) continue;
      const auto place = j.photos[i].place;
      if (std::find(open->places.begin(), open->places.end(), place) == open->places.end()) {
        open->places.push_back(place);
      }
      ++open->photos;
      open->end = j.photos[i].t;
    }
    open->last_day = day;
    // On a mixed day the last photo decides: near home means the trip ended that day, away means
    // it goes on.
    if (near && !is_away(of_day.back()))
      close_trip(open, 0, j.places, geo, rules.min_days, j.trips);
  }
  // Does nothing when no trip is open.
  close_trip(open, 3, j.places, geo, rules.min_days, j.trips);

  // 13. Replay.
  std::vector<std::pair<std::size_t, std::int64_t>> changes;  // (home, time)
  // Keeps only the days on which the home differs from the one before, so moving back to a former
  // home is a change again.
  for (const auto& [day, of_day] : photos_of_day) {
    const std::int64_t h = finder.at(day);
    if (h >= 0 && (changes.empty() || changes.back().first != static_cast<std::size_t>(h))) {
      changes.emplace_back(static_cast<std::size_t>(h), j.photos[of_day.front()].t);
    }
  }
  struct Event {
    std::int64_t t;
    int order;  // 0 home change, 1 trip, 2 place
    std::size_t n;
  };
  std::vector<Event> events;
  for (std::size_t k = 0; k < changes.size(); ++k) events.push_back({changes[k].second, 0, k});
  for (std::size_t k = 0; k < j.trips.size(); ++k) events.push_back({j.trips[k].start, 1, k});
  for (std::size_t k = 0; k < j.places.size(); ++k) events.push_back({j.places[k].first, 2, k});
  std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    // At equal times a home change comes before a trip and a trip before a place, so a place is
    // revealed by the trip or move it belongs to rather than by a stop of its own.
    return a.t != b.t ? a.t < b.t : a.order < b.order;
  });
  std::vector<bool> revealed(j.places.size(), false);
  // A place is revealed once, by the first stop that shows it; later stops still list it among
  // their places.
  const auto reveal = [&](Stop& stop, std::size_t place) {
    if (revealed[place]) return;
    revealed[place] = true;
    stop.reveal.push_back(place);
  };
  for (const auto& e : events) {
    if (e.order == 0) {
      const auto place = changes[e.n].first;
      Stop stop{e.t,
                e.n == 0 ? StopKind::home : StopKind::move,
                e.n == 0 ? j.places[place].name : "Moved to " + j.places[place].name,
                {place},
                {}};
      reveal(stop, place);
      j.stops.push_back(std::move(stop));
    } else if (e.order == 1) {
      const auto& trip = j.trips[e.n];
      Stop stop{trip.start, StopKind::trip, trip.title, trip.places, {}};
      for (const auto place : trip.places) reveal(stop, place);
      j.stops.push_back(std::move(stop));
    } else {
      const auto i = e.n;
      if (revealed[i]) continue;
      const Place& p = j.places[i];
      // Under 140 km from any place of the latest stop is enough. As the place is then added to
      // that stop, stops can grow in a chain: with places at 0, 100 and 200 km, the third joins
      // through the second.
      const bool joins =
          !j.stops.empty() &&
          std::any_of(j.stops.back().places.begin(), j.stops.back().places.end(),
                      [&](std::size_t q) { return place_distance(j.places[q], p) < 140; });
      if (!joins) {
        const std::int64_t h = finder.at(solar_day(p.first, p.lng));
        Stop stop{p.first,
                  StopKind::home,
                  h < 0 ? p.name : j.places[static_cast<std::size_t>(h)].name,
                  {},
                  {}};
        if (h >= 0) stop.places.push_back(static_cast<std::size_t>(h));
        j.stops.push_back(std::move(stop));
      }
      j.stops.back().places.push_back(i);
      reveal(j.stops.back(), i);
    }
  }
  // Only stops that reveal nothing go, so the reveal order is the same with or without them, and
  // more than 140 can remain.
  if (j.stops.size() > 140) {
    std::erase_if(j.stops, [](const Stop& s) { return s.reveal.empty(); });
  }
  for (const auto& s : j.stops)
    j.reveal_order.insert(j.reveal_order.end(), s.reveal.begin(), s.reveal.end());
  // Each place has an event of its own and is revealed there at the latest, so by now all of them
  // get a step.
  for (std::size_t k = 0; k < j.reveal_order.size(); ++k) {
    j.places[j.reveal_order[k]].step = static_cast<std::int64_t>(k);
  }

  // 14. Arcs.
  std::vector<std::size_t> by_photos(j.trips.size());
  for (std::size_t k = 0; k < by_photos.size(); ++k) by_photos[k] = k;
  // Trips with the most photos come first, so they are the ones kept when the limit of 180 arcs is
  // reached.
  std::stable_sort(by_photos.begin(), by_photos.end(), [&](std::size_t a, std::size_t b) {
    return j.trips[a].photos > j.trips[b].photos;
  });
  std::set<std::pair<std::size_t, std::size_t>> trip_pairs, life_pairs;
  for (const auto k : by_photos) {
    if (j.arcs.size() >= 180) break;
    const auto& trip = j.trips[k];
    // Repeated trips from one home to the same farthest place share one arc.
    if (trip_pairs.insert({trip.home, trip.farthest}).second) {
      j.arcs.push_back({trip.home, trip.farthest, j.places[trip.farthest].step, false});
    }
  }
  for (std::size_t k = 1; k < changes.size(); ++k) {
    const auto from = changes[k - 1].first, to = changes[k].first;
    // These are added beyond the 180. The pair is directed, so moving from A to B and back gives
    // two arcs, and a second move from A to B none.
    if (life_pairs.insert({from, to}).second) j.arcs.push_back({from, to, j.places[to].step, true});
  }

  // 15. Totals.
  const auto countries = geo.countries();
  j.country_step.assign(countries.size(), std::nullopt);
  j.state_step.assign(geo.state_count(), std::nullopt);
  // A country or state appears with the earliest of its places: steps 7 and 3 give 3. None stays
  // for those without a place.
  const auto lower = [](std::optional<std::int64_t>& entry, std::int64_t step) {
    entry = entry ? std::min(*entry, step) : step;
  };
  for (const auto& p : j.places) {
    if (p.country >= 0 && static_cast<std::size_t>(p.country) < countries.size()) {
      lower(j.country_step[static_cast<std::size_t>(p.country)], p.step);
    }
    if (p.state >= 0 && static_cast<std::size_t>(p.state) < j.state_step.size()) {
      lower(j.state_step[static_cast<std::size_t>(p.state)], p.step);
    }
  }
  std::set<std::string> continents;
  for (std::size_t c = 0; c < j.country_step.size(); ++c) {
    // Only countries with a place are listed, in index order.
    if (!j.country_step[c]) continue;
    j.countries.push_back(static_cast<std::int32_t>(c));
    if (!countries[c].continent.empty()) continents.insert(countries[c].continent);
  }
  j.continents = continents.size();
  // The total covers trips only; moves between homes add nothing.
  for (const auto& t : j.trips) j.km += t.km;
  return j;
}

}  // namespace qor_album::journey
