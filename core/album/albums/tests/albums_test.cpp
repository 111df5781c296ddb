// Automatic albums on a fixture Geo (countries as 10° squares, a few
// cities with their divisions, small towns and known places), once from
// hand-made trips and journeys, once through the family trips, and once on
// the carried place data.

#include "qor/album/albums/albums.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "qor/album/offline/offline.hpp"

namespace qor_album::albums {
namespace {

using family::FamilyPhoto;
using family::Position;

// The position of a City in FixtureGeo::cities is its number everywhere else: in CityMatch, in
// journey::Place::city and in ids such as "town:0".
struct City {
  std::string name;
  double lat, lng;
  // Index into FixtureGeo::list, so 1 is France.
  std::int32_t country;
  // An empty code means the city has no division; region() then returns nothing.
  std::string region_code, region_name;
  // Index of the bigger city this one counts towards, as Villeurbanne (5) does towards Lyon (0).
  // Empty for a city that stands by itself.
  std::optional<std::size_t> larger;
};

struct Named {
  std::string name;
  // km is the radius of a known place, read by known_place_at. For small towns it goes unread,
  // because small_town_near takes its radius from the caller.
  double lat, lng, km;
};

class FixtureGeo final : public geo::Geo {
 public:
  // The order is fixed: squares, cities and the tests refer to countries by index. RegionKeys also
  // relies on there being four entries, so that country 4 lies past the end.
  std::vector<geo::Country> list = {{"hh", "Homeland", "EU"},
                                    {"fr", "France", "EU"},
                                    {"it", "Italy", "EU"},
                                    {"us", "United States", "NA"}};
  // Keys are latitude and longitude divided by ten and rounded down; values are indices into list.
  // Lyon at 45.76, 4.84 falls in {4, 0}, which is France.
  std::map<std::pair<int, int>, std::int32_t> squares = {
      {{5, 1}, 0}, {{4, 0}, 1}, {{4, 1}, 2}, {{3, -10}, 3}};
  // Tests name these cities by index (Lyon 0, Grenoble 1, Dijon 2, the two Parises 3 and 4,
  // Villeurbanne 5, Hometown 6), so new cities belong at the end. Two share the name Paris on
  // purpose, for EqualNamesToldApart.
  std::vector<City> cities = {
      {"Lyon", 45.76, 4.84, 1, "FR.84", "Auvergne-Rhône-Alpes", {}},
      {"Grenoble", 45.19, 5.72, 1, "FR.84", "Auvergne-Rhône-Alpes", {}},
      {"Dijon", 47.32, 5.04, 1, "FR.27", "Bourgogne-Franche-Comté", {}},
      {"Paris", 48.86, 2.35, 1, "FR.11", "Île-de-France", {}},
      {"Paris", 33.66, -95.56, 3, "US.TX", "Texas", {}},
      {"Villeurbanne", 45.77, 4.88, 1, "FR.84", "Auvergne-Rhône-Alpes", 0},
      {"Hometown", 52.5, 13.4, 0, "", "", {}},
  };
  std::vector<Named> towns = {{"Smallville", 44.0, 3.0, 0}};
  std::vector<Named> known = {{"The Old Bridge", 44.5, 3.5, 2}};

  std::span<const geo::Country> countries() const override { return list; }
  std::size_t state_count() const override { return 0; }
  std::optional<std::int32_t> country_at(double lat, double lng) const override {
    // floor, not a plain cast, because a cast rounds towards zero: longitude -95.56 must give -10
    // to match the square of the United States, and a cast would give -9.
    const auto it = squares.find(
        {static_cast<int>(std::floor(lat / 10)), static_cast<int>(std::floor(lng / 10))});
    if (it == squares.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::int32_t> country_near(double lat, double lng) const override {
    return country_at(lat, lng);
  }
  std::optional<std::int32_t> state_at(double, double) const override { return std::nullopt; }
  // Returns the nearest city within km, the limit included. Since best shrinks with each hit,
  // later cities must be at least as near; of two equally near, the later in the list wins.
  std::optional<geo::CityMatch> city_for(double lat, double lng, double km) const override {
    std::optional<geo::CityMatch> found;
    double best = km;
    for (std::size_t i = 0; i < cities.size(); ++i) {
      const double d = geo::distance_km(lat, lng, cities[i].lat, cities[i].lng);
      if (d <= best) {
        best = d;
        found = geo::CityMatch{cities[i].name, i, cities[i].country};
      }
    }
    return found;
  }
  std::optional<geo::Region> region(std::size_t city) const override {
    if (city >= cities.size() || cities[city].region_code.empty()) return std::nullopt;
    return geo::Region{cities[city].region_code, cities[city].region_name};
  }
  std::optional<geo::CityMatch> city_of(std::size_t city) const override {
    if (city >= cities.size() || !cities[city].larger) return std::nullopt;
    const auto i = *cities[city].larger;
    return geo::CityMatch{cities[i].name, i, cities[i].country};
  }
  // Returns the first town in range, not the nearest. With a single town in the list the two are
  // the same.
  std::optional<std::string> small_town_near(double lat, double lng, double km) const override {
    for (const auto& t : towns) {
      if (geo::distance_km(lat, lng, t.lat, t.lng) <= km) return t.name;
    }
    return std::nullopt;
  }
  std::optional<geo::KnownPlaceMatch> known_place_at(double lat, double lng) const override {
    for (const auto& k : known) {
      const double d = geo::distance_km(lat, lng, k.lat, k.lng);
      // The second value is the distance as a share of the radius: 0 at the centre, 1 at the edge.
      // A point 1 km from The Old Bridge, whose radius is 2 km, gives 0.5.
      if (d <= k.km) return geo::KnownPlaceMatch{k.name, d / k.km};
    }
    return std::nullopt;
  }
};

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kStart = 1'704'067'200'000;  // 2024-01-01 00:00 UTC; day 60 is 1 March
// Length of one degree of latitude, about 111.19 km on a sphere 12742 km across. It converts
// kilometres to degrees only for moves north or south; a degree of longitude gets shorter away
// from the equator.
constexpr double kKmPerDegree = 12742.0 / 2 * 3.141592653589793 / 180;

// Days count from 0 on 1 January 2024, so at(61, 10) is 2 March, 10:00 UTC.
std::int64_t at(std::int64_t day, std::int64_t hour) { return kStart + day * kDay + hour * kHour; }

// Both this and the local_day of options() ignore their first argument and read the time as UTC,
// so the expected months and days don't depend on the machine's time zone.
const journey::LocalMonth kUtc = [](std::int64_t, std::int64_t t) { return journey::utc_month(t); };

AlbumOptions options() {
  AlbumOptions o;
  o.local_day = [](std::int64_t, std::int64_t t) { return journey::utc_date(t).day; };
  return o;
}

// Trips and one journey made by hand, so that every place is exactly where
// the case wants it.
struct Hand {
  // Neither at_place nor loose sets first_day or last_day of a trip. A case that depends on the
  // length of its trip has to set them itself.
  family::FamilyTrips trips;
  std::vector<FamilyPhoto> photos;

  journey::Journey& j() { return trips.journeys[0]; }
  // Takes country, city and name as given, without asking FixtureGeo, so a case can put an Italian
  // place inside the French square. The returned index is what at_place expects.
  std::size_t place(double lat, double lng, std::int32_t country,
                    std::optional<std::size_t> city = {}, std::string name = "") {
    journey::Place p;
    p.index = j().places.size();
    p.lat = lat;
    p.lng = lng;
    p.country = country;
    p.city = city;
    p.name = std::move(name);
    j().places.push_back(std::move(p));
    return j().places.size() - 1;
  }
  family::FamilyTrip& trip(std::size_t i) {
    // Grows the list up to i, leaving the trips in between empty. Growing may move the trips, so a
    // reference from an earlier call must not be used after a call with a higher index.
    if (trips.trips.size() <= i) trips.trips.resize(i + 1);
    return trips.trips[i];
  }
  // A positioned photo at a place, on a trip.
  std::int64_t at_place(std::size_t trip_index, std::size_t place, std::int64_t t,
                        std::size_t person = 0) {
    // Ids run from 1 in the order photos are added, by at_place and loose alike.
    const auto id = static_cast<std::int64_t>(photos.size()) + 1;
    const auto& p = j().places[place];
    photos.push_back({Position{p.lat, p.lng}, id, person, 0, t});
    // The same photo is entered in four lists that must agree: the family's photos, the journey's
    // photos, the place's indices into the latter, and the trip's ids with their reason.
    j().photos.push_back({id, t, p.lat, p.lng, place});
    j().places[place].photos.push_back(j().photos.size() - 1);
    trip(trip_index).photos.emplace_back(id, Why{Why::OwnPlace{}});
    return id;
  }
  // Adds a photo without a position, from camera 1 of person 1. It gets no entry in the journey,
  // so from then on ids no longer match positions in j().photos.
  std::int64_t loose(std::size_t trip_index, std::int64_t t, Why why = Why{Why::TripDays{}}) {
    const auto id = static_cast<std::int64_t>(photos.size()) + 1;
    photos.push_back({std::nullopt, id, 1, 1, t});
    trip(trip_index).photos.emplace_back(id, why);
    return id;
  }
  std::vector<Album> run(const AlbumOptions& o = options()) {
    return albums_with(trips, photos, FixtureGeo{}, kUtc, o);
  }
};

// Writes the albums out as text, both for failure messages and as the value
// ShuffledPhotosGiveTheSameAlbums compares. A field left out here would go unchecked there.
std::string describe(const std::vector<Album>& albums) {
  std::ostringstream s;
  for (const auto& a : albums) {
    s << a.name << " | " << a.code << " | " << a.place_id << " | " << a.start << '-' << a.end
      << " trip " << a.trip << " part " << a.part << '/' << a.parts << " split " << int(a.split)
      << " spread " << int(a.spread) << " people";
    for (auto p : a.people) s << ' ' << p;
    s << " photos";
    for (const auto& [id, why] : a.photos) s << ' ' << id << '/' << int(why.tag());
    for (const auto& r : a.runs)
      s << " run[" << r.place << '|' << r.name << '|' << r.start << '-' << r.end << '|' << r.count
        << '|' << r.group << ']';
    s << '\n';
  }
  return s.str();
}

bool holds(const Album& a, std::int64_t id) {
  return std::any_of(a.photos.begin(), a.photos.end(), [&](auto& p) { return p.first == id; });
}

// A family living in Hometown photographs one trip through France: the
// days given for Lyon, Grenoble and Dijon, a second camera without
// positions photographing every evening.
struct France {
  std::vector<FamilyPhoto> photos;
  std::int64_t add(std::size_t person, std::int64_t t, std::optional<Position> where,
                   std::size_t source = 0) {
    const auto id = static_cast<std::int64_t>(photos.size()) + 1;
    photos.push_back({where, id, person, source, t});
    return id;
  }
  France(std::vector<std::int64_t> lyon, std::vector<std::int64_t> grenoble,
         std::vector<std::int64_t> dijon, int dijon_photos = 2) {
    for (std::size_t person = 0; person < 2; ++person) {
      for (std::int64_t d = 0; d <= 160; d += 2) {
        // Both people are at home every second day, except for a gap from day 57 to 67. The last
        // home photos before it are on day 56 and the next on day 68, leaving room for the trip on
        // days 60 to 64.
        if (d < 57 || d > 67) add(person, at(d, 12), Position{52.5, 13.4});
      }
    }
    const auto day = [&](std::int64_t d, Position where, int n) {
      // Photos alternate between the two people, two an hour from 9:00. Two photos both fall at
      // 9:00; ten fill 9:00 to 13:00.
      for (int i = 0; i < n; ++i) add(static_cast<std::size_t>(i % 2), at(d, 9 + i / 2), where);
    };
    for (const auto d : lyon) day(d, {45.76, 4.84}, 2);
    for (const auto d : grenoble) day(d, {45.19, 5.72}, 2);
    for (const auto d : dijon) day(d, {47.32, 5.04}, dijon_photos);
  }
  std::vector<Album> run(const AlbumOptions& o) const {
    const FixtureGeo geo;
    const auto trips = family::family_trips_opts(photos, {}, geo, kUtc, {}, std::nullopt, {});
    return albums_with(trips, photos, geo, kUtc, o);
  }
};

TEST(Albums, AShortTripGivesOneAlbumPerRegion) {
  // Four days count as short under the default options, while the five days of the next test are
  // long enough to split.
  France f({60, 61}, {}, {62, 63});
  // Lyon's last photo is at 9:00 on day 61, 11 hours earlier; Dijon's first is at 9:00 on day 62,
  // 13 hours later.
  const auto evening = f.add(0, at(61, 20), std::nullopt, 1);  // nearer Lyon's last photo
  const auto morning = f.add(0, at(62, 8), std::nullopt, 1);   // nearer Dijon's first
  const auto albums = f.run(options());
  ASSERT_EQ(albums.size(), 2u) << describe(albums);
  const auto& lyon = albums[0];
  const auto& dijon = albums[1];
  EXPECT_EQ(lyon.name, "2024-03 Lyon");
  EXPECT_EQ(lyon.code, "FR.84");
  EXPECT_EQ(dijon.name, "2024-03 Dijon");
  EXPECT_EQ(dijon.code, "FR.27");
  for (const auto& a : albums) {
    EXPECT_EQ(a.split, Split::Short);
    EXPECT_EQ(a.spread, Spread::None);
    EXPECT_EQ(a.place_id, "");
    EXPECT_EQ(a.parts, 2u);
    EXPECT_EQ(a.people, (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(a.runs.empty());
  }
  EXPECT_TRUE(holds(lyon, evening));
  EXPECT_TRUE(holds(dijon, morning));
  // Two photos on each of two days, plus the evening one.
  EXPECT_EQ(lyon.photos.size(), 5u);
}

TEST(Albums, ALongTripSplitByPlaceOrKeptWhole) {
  // Lyon and Grenoble share a division; Dijon's one day is weighty by its
  // ten photos.
  const France f({60, 61}, {62, 63}, {64}, 10);
  auto o = options();
  const auto split = f.run(o);
  ASSERT_EQ(split.size(), 3u) << describe(split);
  const std::string names[] = {"2024-03 Lyon", "2024-03 Grenoble", "2024-03 Dijon"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(split[i].name, names[i]);
    EXPECT_EQ(split[i].split, Split::ByPlace);
    EXPECT_EQ(split[i].part, i);
    EXPECT_EQ(split[i].parts, 3u);
    EXPECT_EQ(split[i].spread, Spread::None);
    EXPECT_TRUE(split[i].runs.empty());
  }
  EXPECT_EQ(split[0].place_id, "town:0");
  EXPECT_EQ(split[2].code, "FR.27");

  // The trip has index 0, so only that entry applies; the other values match no trip and must
  // change nothing.
  o.keep_whole = {0, 5, -1, std::numeric_limits<std::int64_t>::max()};
  const auto whole = f.run(o);
  ASSERT_EQ(whole.size(), 2u) << describe(whole);
  EXPECT_EQ(whole[0].name, "2024-03 Auvergne-Rhône-Alpes");
  EXPECT_EQ(whole[0].split, Split::KeptWhole);
  EXPECT_EQ(whole[1].name, "2024-03 Dijon");
  // Inside the division, the runs of photos at Lyon, then at Grenoble.
  ASSERT_EQ(whole[0].runs.size(), 2u) << describe(whole);
  EXPECT_EQ(whole[0].runs[0], (PlaceRun{"Lyon", "2024-03 Lyon", at(60, 9), at(61, 9), 4, 0}));
  EXPECT_EQ(whole[0].runs[1],
            (PlaceRun{"Grenoble", "2024-03 Grenoble", at(62, 9), at(63, 9), 4, 1}));
  EXPECT_TRUE(whole[1].runs.empty());

  // keep_whole still contains trip 0, so this also shows that switching splitting off is reported
  // ahead of KeptWhole. Below, with long_days at 6, the five-day trip is Short although both other
  // settings remain.
  o.split = false;
  const auto off = f.run(o);
  ASSERT_EQ(off.size(), 2u);
  EXPECT_EQ(off[0].split, Split::NotSplit);
  o.long_days = 6;
  EXPECT_EQ(f.run(o)[0].split, Split::Short);
}

// Sites and their weight, on places placed by hand; every photo at noon
// unless the case asks for more days.
TEST(Albums, SitesWeightAndGroups) {
  struct Spot {
    double km_north;       // from (45, 5)
    std::int32_t country;  // 1 France, 2 Italy
    int photos;
    // Photos are dealt out over this many days from day 60: two photos over two days fall on days
    // 60 and 61.
    int days;
  };
  struct Case {
    const char* what;
    double group_km;
    std::vector<Spot> spots;
    std::size_t groups;
    Spread spread;
  };
  // The cases pin the limits. Places 5 km apart form one site and 5.5 km apart two. A site is
  // weighty with two photos on two days or ten on one day, but not with nine on one day. A site
  // without weight joins a weighty one even 50 km away, beyond group_km, and the group becomes
  // Wide.
  const Case cases[] = {
      {"5 km apart share a site", 40, {{0, 1, 1, 1}, {5, 1, 1, 1}}, 1, Spread::One},
      {"6.5 km apart, both weighty", 40, {{0, 1, 2, 2}, {6.5, 1, 2, 2}}, 1, Spread::Close},
      {"6.5 km apart, neither weighty", 40, {{0, 1, 1, 1}, {6.5, 1, 1, 1}}, 1, Spread::NoAnchor},
      {"5.5 km apart with group_km 5", 5, {{0, 1, 2, 2}, {5.5, 1, 2, 2}}, 2, Spread::Close},
      {"two countries 1 km apart", 40, {{0, 1, 2, 2}, {1, 2, 2, 2}}, 2, Spread::Close},
      {"ten photos one day", 40, {{0, 1, 10, 1}, {50, 1, 2, 2}}, 2, Spread::Close},
      {"nine photos one day", 40, {{0, 1, 9, 1}, {50, 1, 2, 2}}, 1, Spread::Wide},
      {"two photos two days", 40, {{0, 1, 2, 2}, {50, 1, 2, 2}}, 2, Spread::Close},
      {"no weighty site in its country", 40, {{0, 2, 1, 1}, {50, 1, 2, 2}}, 1, Spread::Wide},
  };
  for (const auto& c : cases) {
    Hand h;
    std::vector<Item> items;
    for (const auto& s : c.spots) {
      const auto p = h.place(45 + s.km_north / kKmPerDegree, 5, s.country);
      for (int i = 0; i < s.photos; ++i) h.at_place(0, p, at(60 + i % s.days, 12));
    }
    for (const auto& [id, why] : h.trips.trips[0].photos) {
      // id - 1 is the position in j().photos only because every photo here comes from at_place.
      // The items keep pointers into places, so no place may be added after this loop.
      const auto& jp = h.j().photos[static_cast<std::size_t>(id - 1)];
      items.push_back({id, why, &h.j().places[jp.place]});
    }
    PhotosById by_id;
    for (const auto& p : h.photos) by_id[p.id] = &p;
    const auto groups = groups_by_place(items, by_id, FixtureGeo{}, c.group_km);
    ASSERT_EQ(groups.size(), c.groups) << c.what;
    for (const auto& g : groups) EXPECT_EQ(g.spread, c.spread) << c.what;
    EXPECT_EQ(groups[0].key, "g:0") << c.what;
    // The centre is the place of the first item even in the last case, where that place has one
    // photo and the other place in the group has two.
    EXPECT_EQ(groups[0].centre, items[0].place) << c.what;
  }
}

TEST(Albums, ASplitTripWithoutWeightyPlacesStaysOneAlbum) {
  Hand h;
  const auto a = h.place(45.0, 5.0, 1, {}, "France");
  const auto b = h.place(45.0 + 20 / kKmPerDegree, 5.0, 1, {}, "France");
  h.at_place(0, a, at(60, 12));
  h.at_place(0, b, at(64, 12));
  // Days 60 to 64 make five days, so the trip is long enough to be split. Each place has one
  // photo, so no site has weight to start a group of its own.
  h.trip(0).first_day = 60;
  h.trip(0).last_day = 64;
  const auto albums = h.run();
  ASSERT_EQ(albums.size(), 1u) << describe(albums);
  EXPECT_EQ(albums[0].split, Split::ByPlace);
  EXPECT_EQ(albums[0].spread, Spread::NoAnchor);
  EXPECT_EQ(albums[0].photos.size(), 2u);
}

TEST(Albums, RegionKeys) {
  const FixtureGeo geo;
  journey::Place p;
  // The division comes from the city alone; no country is set yet.
  p.city = 0;
  EXPECT_EQ(region_of(p, geo), (RegionKey{"r:FR.84", "FR.84", "Auvergne-Rhône-Alpes"}));
  p.city = 6;  // no division
  p.country = 0;
  EXPECT_EQ(region_of(p, geo), (RegionKey{"c:hh", "hh", "Homeland"}));
  p.city.reset();
  p.country = 4;  // past the list
  p.lat = 1.0;
  p.lng = -2.5;
  p.name = "At sea";
  // With neither city nor known country, the key is built from the bits of the two coordinates as
  // doubles: 1.0 is 3ff0000000000000 and -2.5 is c004000000000000. Two places share such a key
  // only if their coordinates are identical.
  EXPECT_EQ(region_of(p, geo), (RegionKey{"p:3ff0000000000000:c004000000000000", "", "At sea"}));
}

TEST(Albums, GroupNames) {
  const FixtureGeo geo;
  Hand h;
  const auto bridge_a = h.place(44.5, 3.5, 1, {}, "France");
  const auto bridge_b = h.place(44.5 + 1 / kKmPerDegree, 3.5, 1, {}, "France");
  const auto lyon = h.place(45.76, 4.84, 1, 0, "Lyon");
  const auto villeurbanne = h.place(45.77, 4.88, 1, 5, "Villeurbanne");
  const auto grenoble = h.place(45.19, 5.72, 1, 1, "Grenoble");
  // About 58 km from Lyon, yet assigned to it as its city. This is how a group with a single place
  // can still be named "and around".
  const auto near_lyon = h.place(45.3, 4.5, 1, 0, "Near Lyon");
  const auto field_a = h.place(44.0, 3.1, 1, {}, "France");
  const auto field_b = h.place(44.1, 3.0, 1, {}, "France");
  const auto& places = h.j().places;
  // An index may be repeated: places holds one entry per photo, and the repeats decide which town
  // has the most. All places must exist before this is called, since the group points into them.
  const auto group = [&](std::vector<std::size_t> at, std::string key = "g:0",
                         std::string name = "France") {
    Group g;
    g.key = std::move(key);
    g.name = std::move(name);
    for (const auto i : at) g.places.push_back(&places[i]);
    return g;
  };
  // One known place.
  EXPECT_EQ(group_name(group({bridge_a, bridge_b}), true, geo), "The Old Bridge");
  // One town: Villeurbanne belongs to Lyon.
  EXPECT_EQ(group_name(group({lyon, villeurbanne, lyon}), true, geo), "Lyon");
  EXPECT_EQ(group_name(group({villeurbanne}), false, geo), "Lyon");
  // Around a small town that is no city of its own.
  EXPECT_EQ(group_name(group({field_a, field_b, field_a}), true, geo), "Smallville and around");
  EXPECT_EQ(group_name(group({field_a}), true, geo), "Smallville");
  // Several towns: the one with most photos, and around it.
  EXPECT_EQ(group_name(group({grenoble, lyon, grenoble}), true, geo), "Grenoble and around");
  EXPECT_EQ(group_name(group({near_lyon}), true, geo), "Lyon and around");
  // By region: a division keeps its own name; a country takes its main town.
  EXPECT_EQ(group_name(group({grenoble, lyon}, "r:FR.84", "Auvergne-Rhône-Alpes"), false, geo),
            "Auvergne-Rhône-Alpes");
  EXPECT_EQ(group_name(group({grenoble, lyon, lyon}, "c:fr"), false, geo), "Lyon");
  // With no places to judge by, the group's own name is kept.
  EXPECT_EQ(group_name(group({}), false, geo), "France");
  EXPECT_EQ(main_town({}, geo), std::nullopt);
  // The bridge is a known place but has no city, and main_town counts only towns.
  const std::vector<const journey::Place*> nowhere = {&places[bridge_a]};
  EXPECT_EQ(main_town(nowhere, geo), std::nullopt);
}

TEST(Albums, EqualNamesToldApart) {
  for (const bool same_day : {false, true}) {
    Hand h;
    const auto paris = h.place(48.86, 2.35, 1, 3, "Paris");
    const auto texas = h.place(33.66, -95.56, 3, 4, "Paris");
    h.at_place(0, paris, at(61, 10));  // 2 March
    // On different days the date is enough to tell the names apart; on the same day the second
    // album also gets a number, while the first keeps the bare date.
    h.at_place(1, texas, at(same_day ? 61 : 68, 20));
    const auto albums = h.run();
    ASSERT_EQ(albums.size(), 2u);
    EXPECT_EQ(albums[0].name, "2024-03 Paris, Mar 2");
    EXPECT_EQ(albums[1].name, same_day ? "2024-03 Paris, Mar 2 (2)" : "2024-03 Paris, Mar 9");
  }
}

TEST(Albums, OrderPartsAndEmptyTrips) {
  Hand h;
  const auto town = h.place(45.76, 4.84, 1, 0, "Lyon");
  const auto field = h.place(45.0, 7.0, 1, {}, "France");
  const auto far = h.place(47.32, 5.04, 1, 2, "Dijon");
  // Trip 0 lasts five days and is split: two places photographed at the
  // same first moment, "at:" before "town:".
  for (std::int64_t d = 0; d < 5; ++d) {
    h.at_place(0, town, at(60 + d, 12));
    // The field's photo is added after the town's each day, yet its album is expected first, so
    // the order must come from the ids and not from the order of adding.
    h.at_place(0, field, at(60 + d, 12));
  }
  // This reference is valid only until the at_place call for trip 1 below, which enlarges the list
  // of trips.
  auto& first = h.trip(0);
  first.first_day = 60;
  first.last_day = 64;
  // Trip 1 starts at the same moment in its own region; trip 2 has no
  // placed photo at all.
  h.at_place(1, far, at(60, 12));
  h.loose(2, at(61, 12));
  h.loose(2, at(61, 13), Why{Why::NearPhoto{999}});
  const auto albums = h.run();
  ASSERT_EQ(albums.size(), 3u) << describe(albums);
  EXPECT_EQ(albums[0].place_id, "at:45.00,7.00");
  EXPECT_EQ(albums[1].place_id, "town:0");
  EXPECT_EQ(albums[2].trip, 1u);
  EXPECT_EQ(albums[2].place_id, "");
  EXPECT_EQ(albums[0].part, 0u);
  EXPECT_EQ(albums[1].part, 1u);
  EXPECT_EQ(albums[1].parts, 2u);
  EXPECT_EQ(albums[2].parts, 1u);
  EXPECT_EQ(albums[2].spread, Spread::None);
}

TEST(Albums, LoosePhotosFollowTheNearestTime) {
  Hand h;
  const auto lyon = h.place(45.76, 4.84, 1, 0, "Lyon");
  const auto dijon = h.place(47.32, 5.04, 1, 2, "Dijon");
  const auto a = h.at_place(0, lyon, at(60, 10));
  const auto b = h.at_place(0, dijon, at(60, 20));
  // Five hours from both a and b.
  const auto tie = h.loose(0, at(60, 15));
  // A loose photo already joined counts as a photo of its group.
  const auto chained = h.loose(0, at(60, 16));
  const auto evening = h.loose(0, at(60, 19));
  // A near photo takes the place of the photo it names.
  const auto near = h.loose(0, at(60, 21), Why{Why::NearPhoto{a}});
  const auto albums = h.run();
  ASSERT_EQ(albums.size(), 2u) << describe(albums);
  EXPECT_TRUE(holds(albums[0], tie));  // equal distance: the earlier group
  EXPECT_TRUE(holds(albums[0], near));
  EXPECT_TRUE(holds(albums[0], chained));
  EXPECT_TRUE(holds(albums[1], evening));
  EXPECT_TRUE(holds(albums[1], b));
  EXPECT_EQ(albums[0].end, at(60, 21));
}

TEST(Albums, NonsenseInput) {
  Hand h;
  const auto lyon = h.place(45.76, 4.84, 1, 0, "Lyon");
  const auto max = std::numeric_limits<std::int64_t>::max();
  const auto min = std::numeric_limits<std::int64_t>::min();
  // The largest and smallest times together test the handling of time differences: max - min does
  // not fit in 64 bits.
  h.at_place(0, lyon, max);
  h.at_place(0, lyon, 1);
  h.loose(0, min);
  h.loose(0, 0);
  h.trip(0).photos.emplace_back(12345, Why{Why::OwnPlace{}});  // names no photo
  h.trip(0).photos.emplace_back(-7, Why{Why::NearPhoto{-8}});
  h.j().photos.push_back({77, 5, 1, 1, 999});                       // a place that does not exist
  h.photos.push_back({Position{std::nan(""), 1e308}, 1, 9, 9, 3});  // repeats id 1
  // Also creates trips 1 and 2, both empty. Trip 3 ends before it begins, and the length of such a
  // span does not fit in 64 bits either.
  h.trip(3).first_day = max;
  h.trip(3).last_day = min;
  auto o = options();
  o.group_km = std::nan("");
  o.long_days = 0;
  o.keep_whole = {min, max};
  const auto albums = h.run(o);
  for (const auto& a : albums) EXPECT_FALSE(a.photos.empty());
  o.local_day = nullptr;
  // Without the functions for month and day, names may change but the number of albums must not.
  EXPECT_EQ(albums_with(h.trips, h.photos, FixtureGeo{}, nullptr, o).size(), albums.size());
  // One spot, many photos: one album.
  Hand crowd;
  const auto spot = crowd.place(45.76, 4.84, 1, 0, "Lyon");
  // One photo a second for nearly 14 hours. Comparing each photo with every other would take 2.5
  // billion steps, so this case also shows up grouping that grows with the square of the photos.
  for (std::int64_t i = 0; i < 50'000; ++i) crowd.at_place(0, spot, at(60, 0) + i * 1000);
  crowd.trip(0).last_day = 10;
  const auto one = crowd.run();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].photos.size(), 50'000u);
}

TEST(Albums, ShuffledPhotosGiveTheSameAlbums) {
  France f({60, 61}, {62, 63}, {64}, 10);
  // At 21:00 on days 61 and 63 the photo lies exactly 12 hours from the groups on either side.
  // These ties are where the order of the input could most easily leak into the result.
  for (std::int64_t d = 60; d <= 64; ++d) f.add(1, at(d, 21), std::nullopt, 1);
  auto o = options();
  const auto before = describe(f.run(o));
  std::mt19937_64 random(121);
  for (int round = 0; round < 3; ++round) {
    // Ids travel with the photos, so shuffling changes only the order of the list. The trips are
    // also worked out anew each round, which puts family_trips_opts under the same test.
    std::shuffle(f.photos.begin(), f.photos.end(), random);
    EXPECT_EQ(describe(f.run(o)), before);
  }
}

TEST(Albums, OnTheCarriedPlaceData) {
  const auto geo = offline::OfflineGeo::bundled();
  ASSERT_TRUE(geo.has_value()) << geo.error().display();
  // 1 May 2024 is day 121 of the year.
  std::vector<FamilyPhoto> photos;
  const auto add = [&](std::size_t person, std::int64_t t, std::optional<Position> where,
                       std::size_t source) {
    const auto id = static_cast<std::int64_t>(photos.size()) + 1;
    photos.push_back({where, id, person, source, t});
    return id;
  };
  const Position munich{48.137, 11.575}, lyon{45.764, 4.8357}, dijon{47.322, 5.0415};
  for (std::size_t person = 0; person < 2; ++person) {
    for (std::int64_t d = 0; d <= 240; d += 2) {
      // Home photos stop after day 128 and resume on day 142, around a trip on days 135 to 138,
      // which are 15 to 18 May.
      if (d < 130 || d > 140) add(person, at(d, 12), munich, 0);
    }
  }
  for (std::int64_t d = 135; d <= 138; ++d) {
    for (std::size_t person = 0; person < 2; ++person) {
      for (std::int64_t hour = 9; hour <= 17; hour += 4)
        add(person, at(d, hour), d < 137 ? lyon : dijon, 0);
    }
  }
  // Two hours after Lyon's last photo at 17:00; the morning one is two hours before Dijon's first
  // at 9:00.
  const auto lyon_evening = add(0, at(136, 19), std::nullopt, 1);
  const auto dijon_morning = add(0, at(137, 7), std::nullopt, 1);
  const auto trips = family::family_trips_opts(photos, {}, *geo, kUtc, {}, std::nullopt, {});
  ASSERT_EQ(trips.trips.size(), 1u);
  EXPECT_EQ(trips.trips[0].days(), 4);
  const auto albums = albums_with(trips, photos, *geo, kUtc, options());
  ASSERT_EQ(albums.size(), 2u) << describe(albums);
  EXPECT_EQ(albums[0].name, "2024-05 Lyon");
  EXPECT_EQ(albums[0].code, "FR.84");
  EXPECT_EQ(albums[1].name, "2024-05 Dijon");
  EXPECT_EQ(albums[1].code, "FR.27");
  EXPECT_TRUE(holds(albums[0], lyon_evening));
  EXPECT_TRUE(holds(albums[1], dijon_morning));
  // Being placed in an album by time must not alter the reason the trip gave for the photo. The
  // loop alone would pass if a photo were absent; the two holds checks above rule that out.
  for (const auto id : {lyon_evening, dijon_morning}) {
    for (const auto& a : albums) {
      for (const auto& [pid, why] : a.photos) {
        if (pid == id) {
          EXPECT_EQ(why, Why{Why::TripDays{}});
        }
      }
    }
  }
}

}  // namespace
}  // namespace qor_album::albums
