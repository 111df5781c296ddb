/*
 * Turns a family's trips into finished albums. For each trip it picks a mode, finds the places of
 * its photos, groups the placed ones by region or, when a long trip is split, by site, and gives
 * the rest to the group nearest in time. Each group with photos becomes an album; the albums of
 * all trips are then sorted together, numbered within their trip and renamed where names clash.
 * The lookups hold pointers into the trips and photos passed in, which must stay unchanged during
 * the call. Input order matters, since several ties go to whichever came first.
 */
#include "qor/album/albums/albums.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "qor/album/family/links.hpp"
#include "qor/album/rules/rules.hpp"

namespace qor_album::albums {
namespace {

using journey::Place;

constexpr double kSiteKm = 6.0;
constexpr double kTownKm = 30.0;
// A name with this prefix does not count as a town's own: main_town cuts the prefix off, and
// group_name refuses such a place as the one town of a group.
constexpr std::string_view kNear = "Near ";
// Three letters a month, cut out by offset: month 3 starts at (3 - 1) * 3 = 6 and gives "Mar".
constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";

bool starts_near(std::string_view name) { return name.size() >= 5 && name.starts_with(kNear); }

// |a − b| without overflow, for any two times.
std::uint64_t gap(std::int64_t a, std::int64_t b) {
  // Both values become unsigned before the subtraction, because the signed difference of the
  // largest and the smallest time would overflow.
  return a > b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
               : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
}

// The bits, unlike rounded decimals, give two positions the same text only when their doubles are
// identical.
std::string hex_bits(double v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx",
                static_cast<unsigned long long>(std::bit_cast<std::uint64_t>(v)));
  return text;
}

// A place's town: the larger city its city belongs to, else its own city.
std::size_t town_of(std::size_t city, const geo::Geo& geo) {
  if (auto larger = geo.city_of(city)) return larger->index;
  return city;
}

// A spot where photos gather. Its position is that of the place that opened it and is never
// averaged, so later photos cannot shift its reach.
struct Site {
  double lat = 0, lng = 0;
  std::int32_t country = -1;
  std::uint64_t count = 0;
  std::set<std::int64_t> days;
};

// The site number of every item and the spread of the whole set.
std::pair<std::vector<std::size_t>, Spread> number_sites(std::span<const Item> items,
                                                         const PhotosById& photos,
                                                         double group_km) {
  const double r = std::min(group_km, kSiteKm);
  std::vector<Site> sites;
  std::vector<std::size_t> site_of(items.size());
  // A place keeps the site it first found: sites never move, so the first
  // one within reach stays the first.
  std::unordered_map<const Place*, std::size_t> known;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Place& p = *items[i].place;
    std::optional<std::size_t> site;
    if (const auto it = known.find(&p); it != known.end()) {
      site = it->second;
    } else {
      // Takes the first site within reach, not the nearest, so the order of the items decides
      // where a place between two sites goes.
      for (std::size_t s = 0; s < sites.size() && !site; ++s) {
        if (sites[s].country == p.country &&
            geo::distance_km(sites[s].lat, sites[s].lng, p.lat, p.lng) <= r)
          site = s;
      }
      if (!site) {
        site = sites.size();
        sites.push_back({p.lat, p.lng, p.country, 0, {}});
      }
      // With a negative or NaN radius not even a distance of 0 is within reach, and every photo
      // opens its own site. Remembering the place would merge them.
      if (r >= 0) known.emplace(&p, *site);
    }
    site_of[i] = *site;
    auto& s = sites[*site];
    ++s.count;
    // A photo missing from the lookup counts at time 0 with its place's longitude.
    std::int64_t t = 0;
    double lng = p.lng;
    if (const auto it = photos.find(items[i].id); it != photos.end()) {
      t = it->second->t;
      // A position the journey refused may hold any double; only a real
      // longitude moves the sun.
      if (const auto& own = it->second->position;
          own && std::isfinite(own->lng) && std::abs(own->lng) <= 180)
        lng = own->lng;
    }
    s.days.insert(journey::solar_day(t, lng));
  }

  std::vector<std::size_t> weighty;
  for (std::size_t s = 0; s < sites.size(); ++s) {
    // A site is weighty with photos on two different solar days or with at least ten photos; nine
    // from one afternoon are not enough.
    if (sites[s].days.size() >= 2 || sites[s].count > 9) weighty.push_back(s);
  }
  std::vector<std::size_t> number(sites.size(), 0);
  Spread spread = Spread::One;
  if (weighty.empty()) {
    // Without a weighty site every number stays 0, so the whole trip forms one group however far
    // apart its sites lie.
    spread = sites.size() >= 2 ? Spread::NoAnchor : Spread::One;
  } else {
    // Joining carries over: with group_km at 40, sites at 0, 30 and 60 km along a road in one
    // country become one group, although the outer two are 60 km apart.
    family::Links links(sites.size());
    for (std::size_t a = 0; a < weighty.size(); ++a) {
      for (std::size_t b = a + 1; b < weighty.size(); ++b) {
        const auto& i = sites[weighty[a]];
        const auto& j = sites[weighty[b]];
        if (i.country == j.country && geo::distance_km(i.lat, i.lng, j.lat, j.lng) <= group_km)
          links.join(weighty[a], weighty[b]);
      }
    }
    std::map<std::size_t, std::size_t> root_number;
    for (const auto s : weighty) {
      // The size is taken before the insertion, so the groups are numbered 0, 1, 2 without gaps,
      // in the order of their first weighty site.
      const auto [it, fresh] = root_number.try_emplace(links.root(s), root_number.size());
      number[s] = it->second;
    }
    bool wide = false;
    std::vector<bool> is_weighty(sites.size(), false);
    for (const auto s : weighty) is_weighty[s] = true;
    for (std::size_t s = 0; s < sites.size(); ++s) {
      if (is_weighty[s]) continue;
      // A light site goes to another country only when its own has no weighty site at all.
      const bool same_country = std::any_of(weighty.begin(), weighty.end(), [&](std::size_t w) {
        return sites[w].country == sites[s].country;
      });
      std::optional<std::pair<double, std::size_t>> best;
      for (const auto w : weighty) {
        if (same_country && sites[w].country != sites[s].country) continue;
        const double d = geo::distance_km(sites[s].lat, sites[s].lng, sites[w].lat, sites[w].lng);
        if (!best || d < best->first) best = std::pair(d, w);
      }
      // best is always set here: there is at least one weighty site, and the country test skips
      // others only when one of the same country exists.
      number[s] = number[best->second];
      // Too far from its group to be called close, yet still put there, because every site needs a
      // number.
      if (best->first > group_km) wide = true;
    }
    spread = sites.size() == 1 ? Spread::One : wide ? Spread::Wide : Spread::Close;
  }
  std::vector<std::size_t> item_number(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) item_number[i] = number[site_of[i]];
  return {std::move(item_number), spread};
}

// An unknown id gives time 0, so such a photo sorts as if taken at the start of 1970.
std::int64_t time_in(const PhotosById& photos, std::int64_t id) {
  const auto it = photos.find(id);
  return it == photos.end() ? 0 : it->second->t;
}

// An album in the making.
struct Made {
  Album album;
  // Kept apart from the album's name because a clash of names builds the name anew from this text,
  // the date and the template.
  std::string place;
  std::int64_t year = 0;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
};

std::string fixed2(double v) {
  // Room for any finite double: the largest has 309 digits before the point, to which a sign, the
  // point and two decimals are added.
  char text[400];
  const auto r = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed, 2);
  return r.ec == std::errc{} ? std::string(text, r.ptr) : std::string();
}

// The group holding the photo nearest in time: times → the first group
// with a photo at that time.
class NearestGroup {
 public:
  void add(std::int64_t t, std::size_t group) {
    const auto [it, fresh] = at_.try_emplace(t, group);
    // Two groups with a photo at the same time: the lower group index wins, whatever the order of
    // the calls.
    if (!fresh) it->second = std::min(it->second, group);
  }
  // Compares the neighbours on both sides of t. With time 10 in group 0 and 20 in group 1, 16
  // gives group 1, while 15 is a tie and gives the lower index, 0. Empty only while nothing has
  // been added.
  std::optional<std::size_t> nearest(std::int64_t t) const {
    if (at_.empty()) return std::nullopt;
    const auto above = at_.lower_bound(t);
    if (above == at_.begin()) return above->second;
    const auto below = std::prev(above);
    if (above == at_.end()) return below->second;
    const auto up = gap(above->first, t), down = gap(t, below->first);
    if (up != down) return up < down ? above->second : below->second;
    return std::min(above->second, below->second);
  }

 private:
  std::map<std::int64_t, std::size_t> at_;
};

}  // namespace

std::string place_key(const Place& place) {
  if (place.city) return "town:" + std::to_string(*place.city);
  return "at:" + fixed2(place.lat) + "," + fixed2(place.lng);
}

RegionKey region_of(const Place& place, const geo::Geo& geo) {
  if (place.city) {
    if (auto region = geo.region(*place.city))
      return {"r:" + region->code, region->code, region->name};
  }
  const auto countries = geo.countries();
  // A country of -1 or beyond the table falls through to the position key, so such places share a
  // region only when their coordinates match exactly.
  if (place.country >= 0 && static_cast<std::size_t>(place.country) < countries.size()) {
    const auto& c = countries[static_cast<std::size_t>(place.country)];
    return {"c:" + c.code, c.code, c.name};
  }
  return {"p:" + hex_bits(place.lat) + ":" + hex_bits(place.lng), "", place.name};
}

std::optional<std::string> main_town(std::span<const Place* const> places, const geo::Geo& geo) {
  if (places.empty()) return std::nullopt;
  // Towns in order of first appearance, one count per photo.
  std::vector<std::pair<std::size_t, std::string>> towns;
  std::vector<std::uint64_t> counts;
  std::unordered_map<std::size_t, std::size_t> slot;
  // Saves repeating the town lookup for each photo, as many entries may point to the same place.
  std::unordered_map<const Place*, std::size_t> town_of_place;
  for (const Place* p : places) {
    if (!p->city) continue;
    auto known = town_of_place.find(p);
    if (known == town_of_place.end()) {
      const auto town = town_of(*p->city, geo);
      const auto [it, fresh] = slot.try_emplace(town, towns.size());
      if (fresh) {
        std::string name;
        if (auto larger = geo.city_of(*p->city)) {
          name = larger->name;
        } else {
          name = starts_near(p->name) ? p->name.substr(kNear.size()) : p->name;
        }
        towns.emplace_back(town, std::move(name));
        counts.push_back(0);
      }
      known = town_of_place.emplace(p, it->second).first;
    }
    ++counts[known->second];
  }
  if (!towns.empty()) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < counts.size(); ++i) {
      // The strict comparison leaves a tie with the town that appeared first.
      if (counts[i] > counts[best]) best = i;
    }
    return towns[best].second;
  }
  // Reached when no place has a city. Busiest here goes by the place's own photo list, not by its
  // entries in places, and the last of equals wins.
  const Place* busiest = places.front();
  for (const Place* p : places) {
    if (p->photos.size() >= busiest->photos.size()) busiest = p;
  }
  return geo.small_town_near(busiest->lat, busiest->lng, kTownKm);
}

// Tries the most exact name first: one known place, then one town. After that by_place decides
// between the region's name and the surroundings of the busiest centre. The group's own name is
// the last resort, so a group without places gets that.
std::string group_name(const Group& group, bool by_place, const geo::Geo& geo) {
  // 1. All at one known place.
  if (!group.places.empty()) {
    std::optional<std::string> known;
    bool all = true;
    // Remembers misses as well, as an empty optional, so a place that matches nothing is not asked
    // about again.
    std::unordered_map<const Place*, std::optional<std::string>> asked;
    for (const Place* p : group.places) {
      auto it = asked.find(p);
      if (it == asked.end()) {
        auto match = geo.known_place_at(p->lat, p->lng);
        it = asked.emplace(p, match ? std::optional(match->name) : std::nullopt).first;
      }
      // One photo off any known place, or at a second one, rules this name out for the whole
      // group.
      if (!it->second || (known && *known != *it->second)) {
        all = false;
        break;
      }
      known = it->second;
    }
    if (all && known) return *known;
  }
  // 2. One town.
  if (!group.places.empty()) {
    bool one = true;
    std::optional<std::size_t> town;
    std::unordered_map<const Place*, std::size_t> seen;
    for (const Place* p : group.places) {
      if (!p->city || starts_near(p->name)) {
        one = false;
        break;
      }
      auto it = seen.find(p);
      if (it == seen.end()) it = seen.emplace(p, town_of(*p->city, geo)).first;
      if (town && *town != it->second) {
        one = false;
        break;
      }
      town = it->second;
    }
    if (one) {
      // A first place with a city is certain here, since the loop saw at least one place and
      // rejected those without.
      const Place* first = group.places.front();
      if (auto larger = geo.city_of(*first->city)) return larger->name;
      return first->name;
    }
  }
  if (!by_place) {
    // 3. By region.
    if (group.key.size() >= 2 && group.key.starts_with("r:")) return group.name;
    if (auto town = main_town(group.places, geo)) return *town;
    return group.name;
  }
  // 4. By place: the busiest exact centre.
  std::vector<std::pair<const Place*, std::uint64_t>> centres;
  // Centres are compared by coordinates and not by pointer, so equal positions from different
  // journeys are counted together.
  for (const Place* p : group.places) {
    auto it = std::find_if(centres.begin(), centres.end(), [&](const auto& c) {
      return c.first->lat == p->lat && c.first->lng == p->lng;
    });
    if (it == centres.end()) {
      centres.emplace_back(p, 1);
    } else {
      ++it->second;
    }
  }
  if (!centres.empty()) {
    auto top = centres.begin();
    for (auto it = centres.begin(); it != centres.end(); ++it) {
      if (it->second > top->second) top = it;
    }
    const Place* p = top->first;
    if (!p->city || starts_near(p->name)) {
      // With one centre the result is just the small town's name; with two or more " and around"
      // is added.
      if (auto town = geo.small_town_near(p->lat, p->lng, kTownKm))
        return *town + (centres.size() > 1 ? " and around" : "");
    }
  }
  if (auto town = main_town(group.places, geo)) return *town + " and around";
  return group.name;
}

// Groups come out in the order of their first photo, while the number in the key follows the
// weighty sites, so an index and its key may differ. Code, name and centre are taken from the
// first item's place.
std::vector<Group> groups_by_place(std::span<const Item> items, const PhotosById& photos,
                                   const geo::Geo& geo, double group_km) {
  const auto [number, spread] = number_sites(items, photos, group_km);
  std::vector<Group> groups;
  std::map<std::size_t, std::size_t> group_of;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto [it, fresh] = group_of.try_emplace(number[i], groups.size());
    if (fresh) {
      auto region = region_of(*items[i].place, geo);
      Group g;
      g.key = "g:" + std::to_string(number[i]);
      g.code = std::move(region.code);
      g.name = std::move(region.name);
      g.centre = items[i].place;
      g.spread = spread;
      groups.push_back(std::move(g));
    }
    auto& g = groups[it->second];
    g.places.push_back(items[i].place);
    g.photos.emplace_back(items[i].id, items[i].why);
  }
  return groups;
}

std::vector<Album> albums_with(const family::FamilyTrips& trips,
                               std::span<const family::FamilyPhoto> photos, const geo::Geo& geo,
                               const journey::LocalMonth& local_month,
                               const AlbumOptions& options) {
  // 1. Lookups.
  PhotosById by_id;
  // For an id given twice the last photo wins.
  for (const auto& p : photos) by_id.insert_or_assign(p.id, &p);
  std::unordered_map<std::int64_t, const Place*> place_of;
  for (const auto& [person, j] : trips.journeys) {
    for (const auto& p : j.photos) {
      // An index past the end of the places marks a photo the journey did not place, so it gets no
      // entry.
      if (p.place < j.places.size()) place_of.insert_or_assign(p.id, &j.places[p.place]);
    }
  }
  const auto month_of = [&](std::int64_t id, std::int64_t t) {
    return local_month ? local_month(id, t) : journey::utc_month(t);
  };
  const auto day_of = [&](std::int64_t id, std::int64_t t) {
    return options.local_day ? options.local_day(id, t) : journey::utc_date(t).day;
  };

  std::vector<Made> made;
  for (std::size_t ti = 0; ti < trips.trips.size(); ++ti) {
    const auto& trip = trips.trips[ti];
    // 2.1 Mode.
    Split mode = Split::Short;
    // The limit itself is long: with long_days at 5, a trip of 5 days can be split and one of 4 is
    // Short.
    if (static_cast<std::uint64_t>(trip.days()) >= options.long_days) {
      if (!options.split) {
        mode = Split::NotSplit;
      } else if (options.keep_whole.contains(static_cast<std::int64_t>(ti))) {
        mode = Split::KeptWhole;
      } else {
        mode = Split::ByPlace;
      }
    }
    // 2.2 Placing.
    std::vector<Item> placed;
    std::vector<TripPhoto> unplaced;
    for (const auto& [id, why] : trip.photos) {
      std::optional<std::int64_t> source;
      if (std::holds_alternative<Why::OwnPlace>(why.value)) source = id;
      // A photo placed after another one is looked up by that other photo's id. Where no source or
      // no place is found, the photo waits in unplaced.
      if (auto near = why.near_photo()) source = *near;
      const Place* place = nullptr;
      if (source) {
        if (const auto it = place_of.find(*source); it != place_of.end()) place = it->second;
      }
      if (place) {
        placed.push_back({id, why, place});
      } else {
        unplaced.emplace_back(id, why);
      }
    }
    // 2.3 Grouping.
    std::vector<Group> groups;
    const bool by_place = mode == Split::ByPlace;
    std::vector<std::string> place_group_names;
    std::unordered_map<std::int64_t, std::size_t> place_group_of;
    if (by_place) {
      groups = groups_by_place(placed, by_id, geo, options.group_km);
    } else {
      std::unordered_map<std::string, std::size_t> by_key;
      std::unordered_map<const Place*, RegionKey> regions;
      for (const auto& item : placed) {
        auto r = regions.find(item.place);
        if (r == regions.end()) r = regions.emplace(item.place, region_of(*item.place, geo)).first;
        const auto [it, fresh] = by_key.try_emplace(r->second.key, groups.size());
        if (fresh) {
          Group g;
          g.key = r->second.key;
          g.code = r->second.code;
          g.name = r->second.name;
          groups.push_back(std::move(g));
        }
        groups[it->second].places.push_back(item.place);
        groups[it->second].photos.emplace_back(item.id, item.why);
      }
      // An album by region still needs its place groups, but only to name the runs inside it; the
      // albums themselves follow the regions.
      const auto place_groups = groups_by_place(placed, by_id, geo, options.group_km);
      for (std::size_t g = 0; g < place_groups.size(); ++g) {
        place_group_names.push_back(group_name(place_groups[g], true, geo));
        for (const auto& [id, why] : place_groups[g].photos) place_group_of.insert_or_assign(id, g);
      }
    }
    // 2.4 Unplaced entries follow the photo nearest in time.
    NearestGroup nearest;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      for (const auto& [id, why] : groups[g].photos) nearest.add(time_in(by_id, id), g);
    }
    for (const auto& entry : unplaced) {
      const auto t = time_in(by_id, entry.first);
      const auto g = nearest.nearest(t);
      // Nothing was placed, so no later entry can find a group either, and the trip gives no
      // album.
      if (!g) break;
      groups[*g].photos.push_back(entry);
      // Entries handed out attract later ones. With photos at 0 in group 0 and 100 in group 1, an
      // entry at 40 joins group 0, and one at 60 then follows it there, although 100 is nearer
      // than 0. The order of unplaced therefore counts.
      nearest.add(t, *g);
    }

    // 3. One album per group with photos.
    for (auto& group : groups) {
      if (group.photos.empty()) continue;
      Made m;
      m.place = group_name(group, by_place, geo);
      auto& a = m.album;
      {
        // Each photo's time looked up once, not once per comparison.
        std::vector<std::pair<std::pair<std::int64_t, std::int64_t>, std::size_t>> order;
        order.reserve(group.photos.size());
        for (std::size_t i = 0; i < group.photos.size(); ++i) {
          const auto id = group.photos[i].first;
          order.push_back({{time_in(by_id, id), id}, i});
        }
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        a.photos.reserve(order.size());
        // Moves the entries out of the group, so from here on only the album's list may be read.
        for (const auto& [key, i] : order) a.photos.push_back(std::move(group.photos[i]));
      }
      const auto first_id = a.photos.front().first;
      const auto first_t = time_in(by_id, first_id);
      const auto [year, month] = month_of(first_id, first_t);
      m.year = year;
      // The month functions count from 0 for January; the name template and the month table's
      // lookup count from 1.
      m.month = month + 1;
      m.day = day_of(first_id, first_t);
      a.name = rules::album_name(options.name_template, m.year, m.month, m.place);
      for (const auto& [id, why] : a.photos) {
        if (const auto it = by_id.find(id); it != by_id.end())
          a.people.push_back(it->second->person);
      }
      std::sort(a.people.begin(), a.people.end());
      a.people.erase(std::unique(a.people.begin(), a.people.end()), a.people.end());
      std::set<std::size_t> named_groups;
      for (const auto& [id, why] : a.photos) {
        const auto t = time_in(by_id, id);
        const auto g = place_group_of.find(id);
        // A photo without a place group lengthens the run before it, or is left out when none has
        // begun. For a trip split by place the lookup is empty, so its albums have no runs.
        if (g == place_group_of.end()) {
          if (a.runs.empty()) continue;
          a.runs.back().end = t;
          ++a.runs.back().count;
          continue;
        }
        // Only neighbours merge: photos at A, A, B, A give three runs, the last again at A.
        if (!a.runs.empty() && a.runs.back().group == g->second) {
          a.runs.back().end = t;
          ++a.runs.back().count;
          continue;
        }
        const auto [run_year, run_month] = month_of(id, t);
        const auto& place = place_group_names[g->second];
        a.runs.push_back({place,
                          rules::album_name(options.name_template, run_year, run_month + 1, place),
                          t, t, 1, g->second});
        named_groups.insert(g->second);
      }
      // Runs that all lie in one place group would tell no more than the album itself, so at least
      // two groups are needed.
      if (named_groups.size() < 2) a.runs.clear();
      // Only groups_by_place sets a centre, so albums made by region have an empty place id.
      a.place_id = group.centre ? place_key(*group.centre) : std::string();
      a.start = first_t;
      a.end = time_in(by_id, a.photos.back().first);
      a.trip = ti;
      a.split = mode;
      a.spread = group.spread;
      a.code = group.code;
      made.push_back(std::move(m));
    }
  }

  // 4. Order.
  std::stable_sort(made.begin(), made.end(), [](const Made& x, const Made& y) {
    const auto& a = x.album;
    const auto& b = y.album;
    // The trip and place id settle equal starts, and the stable sort keeps any remaining ties in
    // the order they were made.
    if (a.start != b.start) return a.start < b.start;
    if (a.trip != b.trip) return a.trip < b.trip;
    return a.place_id < b.place_id;
  });

  // 5. Parts.
  std::map<std::size_t, std::size_t> per_trip, seen_of_trip;
  for (const auto& m : made) ++per_trip[m.album.trip];
  for (auto& m : made) {
    auto& a = m.album;
    // Parts count from 0 in the sorted order, so the last of three has part 2 and parts 3.
    a.part = seen_of_trip[a.trip]++;
    a.parts = per_trip[a.trip];
    if (a.parts > 1) a.spread = Spread::None;
  }

  // 6. Equal names told apart by first day, then by number.
  std::map<std::string, std::size_t> carried;
  // Counted before any renaming, so every album that shares a name gets its day, the first one
  // included: two named for Rome use "Rome, Jul 3" and "Rome, Jul 9" as the place.
  for (const auto& m : made) ++carried[m.album.name];
  for (auto& m : made) {
    if (carried[m.album.name] < 2) continue;
    const auto month =
        m.month >= 1 && m.month <= 12 ? kMonths.substr((m.month - 1) * 3, 3) : std::string_view{};
    const auto text = m.place + ", " + std::string(month) + " " + std::to_string(m.day);
    m.album.name = rules::album_name(options.name_template, m.year, m.month, text);
  }
  std::map<std::string, std::size_t> count;
  for (auto& m : made) {
    // Names still equal are numbered from the second on: the first stays as it is and the next
    // gets " (2)". The count goes by the name without its suffix.
    const auto n = ++count[m.album.name];
    if (n >= 2) m.album.name += " (" + std::to_string(n) + ")";
  }

  // 7.
  std::vector<Album> out;
  out.reserve(made.size());
  for (auto& m : made) out.push_back(std::move(m.album));
  return out;
}

}  // namespace qor_album::albums
