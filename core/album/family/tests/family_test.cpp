// Trips made together on a fixture Geo with one country and no cities:
// every person lives at the same home and photographs trips far from it.

#include "qor/album/family/family.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

namespace qor_album::family {
namespace {

// Answers country 0 for every point and knows no state, region, city or known place, so the tests
// vary only time, distance, person and camera.
class OneCountry final : public geo::Geo {
 public:
  std::vector<geo::Country> list = {{"hh", "Homeland", "EU"}};
  std::span<const geo::Country> countries() const override { return list; }
  std::size_t state_count() const override { return 0; }
  std::optional<std::int32_t> country_at(double, double) const override { return 0; }
  std::optional<std::int32_t> country_near(double, double) const override { return 0; }
  std::optional<std::int32_t> state_at(double, double) const override { return std::nullopt; }
  std::optional<geo::CityMatch> city_for(double, double, double) const override {
    return std::nullopt;
  }
  std::optional<geo::Region> region(std::size_t) const override { return std::nullopt; }
  std::optional<geo::CityMatch> city_of(std::size_t) const override { return std::nullopt; }
  std::optional<std::string> small_town_near(double, double, double) const override {
    return std::nullopt;
  }
  std::optional<geo::KnownPlaceMatch> known_place_at(double, double) const override {
    return std::nullopt;
  }
};

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kStart = 1'704'067'200'000;  // 2024-01-01 00:00 UTC
// Length of one degree of latitude on a sphere 12742 km across, about 111.2 km.
constexpr double kKmPerDegree = 12742.0 / 2 * 3.141592653589793 / 180;
constexpr Position kHome{48, 11};
constexpr Position kSpot{45, 5};  // some 600 km from home

// Ignores its first argument and takes the month in UTC, so the results do not depend on the
// machine's time zone.
const journey::LocalMonth kUtc = [](std::int64_t, std::int64_t t) { return journey::utc_month(t); };

// Day 0 is the day of kStart. Hours may run past 24: at(60, 27) is 03:00 on day 61.
std::int64_t at(std::int64_t day, std::int64_t hour) { return kStart + day * kDay + hour * kHour; }

// Moves along the meridian only. The longitude stays the same, so the shift does not change a
// photo's solar day; 60 km is about 0.54 degrees.
Position north_of(Position p, double km) { return {p.lat + km / kKmPerDegree, p.lng}; }

// Collects the input of one call. A test can change the options and run again on the same photos.
struct Family {
  std::vector<FamilyPhoto> photos;
  std::vector<OnThisTrip> marks;
  FamilyOptions options;
  qor_album::rules::TripRules rules;

  std::int64_t add(std::size_t person, std::int64_t t, std::optional<Position> where,
                   std::size_t source = 0) {
    // Ids count from 1 in the order of adding, so photo id sits at index id - 1 until the list is
    // shuffled or filled directly.
    const auto id = static_cast<std::int64_t>(photos.size()) + 1;
    photos.push_back({where, id, person, source, t});
    return id;
  }
  // Home photos at noon every other day over 160 days, leaving days 57–65
  // free for trips.
  void home(std::size_t person) {
    // Of the 81 even days, 58, 60, 62 and 64 are left out, which makes 77 photos per person.
    for (std::int64_t d = 0; d <= 160; d += 2) {
      if (d < 57 || d > 65) add(person, at(d, 12), kHome);
    }
  }
  FamilyTrips run() const {
    return family_trips_opts(photos, marks, OneCountry{}, kUtc, rules, std::nullopt, options);
  }
};

// Gives the reason from the first trip that lists the photo, or nothing if no trip does. The trip
// index is written only when the photo is found.
std::optional<Why> why_of(const FamilyTrips& r, std::int64_t id, std::size_t* trip = nullptr) {
  for (std::size_t i = 0; i < r.trips.size(); ++i) {
    for (const auto& [pid, why] : r.trips[i].photos) {
      if (pid != id) continue;
      if (trip) *trip = i;
      return why;
    }
  }
  return std::nullopt;
}

bool estimated(const FamilyTrips& r, std::int64_t id) {
  return std::any_of(r.estimated.begin(), r.estimated.end(), [&](auto& e) { return e.id == id; });
}

bool left_over(const FamilyTrips& r, std::int64_t id) {
  return std::find(r.left_over.begin(), r.left_over.end(), id) != r.left_over.end();
}

// Writes trips, estimated positions and left-over ids as text, so that two results can be compared
// as strings and a failed check can show what came out. The journeys are not part of it.
std::string describe(const FamilyTrips& r) {
  std::ostringstream s;
  for (const auto& t : r.trips) {
    s << "trip " << t.start << '-' << t.end << " days " << t.first_day << '-' << t.last_day
      << " ended " << int(t.ended) << " people";
    for (auto p : t.people) s << ' ' << p;
    s << " members";
    for (auto [p, i] : t.members) s << ' ' << p << ':' << i;
    s << " photos";
    // Each photo is written as id/tag/near photo, with -1 where the reason names no photo. The tag
    // is cast because a std::uint8_t would be printed as a character.
    for (const auto& [id, why] : t.photos)
      s << ' ' << id << '/' << int(why.tag()) << '/' << why.near_photo().value_or(-1);
    s << '\n';
  }
  for (const auto& e : r.estimated)
    s << "est " << e.id << ' ' << e.lat << ' ' << e.lng << ' ' << e.from << '\n';
  for (const auto id : r.left_over) s << "left " << id << '\n';
  return s.str();
}

TEST(FamilyTrips, ALoneTripOfOneDay) {
  Family f;
  f.home(0);
  const auto first = f.add(0, at(60, 9), kSpot);
  const auto last = f.add(0, at(60, 18), north_of(kSpot, 1));
  const auto r = f.run();
  ASSERT_EQ(r.trips.size(), 1u) << describe(r);
  const auto& t = r.trips[0];
  EXPECT_EQ(t.people, std::vector<std::size_t>{0});
  EXPECT_EQ((t.members), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));
  EXPECT_EQ(t.start, at(60, 9));
  EXPECT_EQ(t.end, at(60, 18));
  EXPECT_EQ(t.days(), 1);
  EXPECT_EQ(t.ended, 0);  // came home
  EXPECT_EQ((t.photos),
            (std::vector<TripPhoto>{{first, Why{Why::OwnPlace{}}}, {last, Why{Why::OwnPlace{}}}}));
  ASSERT_EQ(r.journeys.size(), 1u);
  EXPECT_EQ(r.journeys.at(0).trips.size(), 1u);
}

// Two persons, each with one trip: whether the trips become one.
TEST(FamilyTrips, TwoPersonsJoinByPlaceAndTime) {
  // The second person's times are in milliseconds so that a case can lie a single millisecond past
  // the six-hour limit. In the last two cases the first trip ends at hour 21 and the other starts
  // at hour 27, so the gap is 6 hours, then 6 hours and 1 ms.
  struct Case {
    const char* what;
    std::int64_t a_from, a_to;  // hours from day 60 00:00
    std::int64_t b_from, b_to;  // milliseconds from day 60 00:00
    double km;
    bool joined;
  };
  const Case cases[] = {
      {"overlapping, 60 km", 9, 18, 10 * kHour, 17 * kHour, 60, true},
      {"overlapping, 80 km", 9, 18, 10 * kHour, 17 * kHour, 80, false},
      // A ends at 21:00, B starts the next morning.
      {"next day after exactly 6 hours", 9, 21, 27 * kHour, 30 * kHour, 1, true},
      {"next day after 6 hours and 1 ms", 9, 21, 27 * kHour + 1, 30 * kHour, 1, false},
  };
  for (const auto& c : cases) {
    Family f;
    f.home(0);
    f.home(1);
    f.add(0, at(60, c.a_from), kSpot);
    f.add(0, at(60, c.a_to), kSpot);
    f.add(1, at(60, 0) + c.b_from, north_of(kSpot, c.km));
    f.add(1, at(60, 0) + c.b_to, north_of(kSpot, c.km));
    const auto r = f.run();
    // The 60 km case must link and the 80 km case must not, so these cases hold only while the
    // default away_km lies between the two.
    ASSERT_EQ(r.trips.size(), c.joined ? 1u : 2u) << c.what << '\n' << describe(r);
    if (c.joined) {
      EXPECT_EQ(r.trips[0].people, (std::vector<std::size_t>{0, 1})) << c.what;
      EXPECT_EQ(r.trips[0].photos.size(), 4u) << c.what;
    }
  }
}

TEST(FamilyTrips, TripsOfOnePersonJoinOnlyThroughAnother) {
  for (const bool with_other : {false, true}) {
    Family f;
    f.home(0);
    f.add(0, at(60, 12), kSpot);
    f.add(0, at(62, 12), kHome);  // home in between: two trips
    f.add(0, at(64, 12), kSpot);
    if (with_other) {
      f.home(1);
      // A photo each day from day 60 to 64 makes one long trip that meets both short trips of
      // person 0, close to the same spot.
      for (std::int64_t d = 60; d <= 64; ++d) f.add(1, at(d, 14), north_of(kSpot, 2));
    }
    const auto r = f.run();
    // The journey keeps its two trips in both rounds; joining happens only between members, and
    // the journeys stay as they were built.
    ASSERT_EQ(r.journeys.at(0).trips.size(), 2u);
    if (!with_other) {
      EXPECT_EQ(r.trips.size(), 2u) << describe(r);
      continue;
    }
    ASSERT_EQ(r.trips.size(), 1u) << describe(r);
    const auto& t = r.trips[0];
    // Members are listed by start and not by person: day 60 at 12:00, day 60 at 14:00, then day 64
    // at 12:00.
    EXPECT_EQ((t.members),
              (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}, {1, 0}, {0, 1}}));
    EXPECT_EQ(t.days(), 5);
    // Two photos of person 0 and five of person 1. The home photo of day 62 lies within the trip's
    // time but is not one of them.
    EXPECT_EQ(t.photos.size(), 7u);
  }
}

// Photos without a usable position: which rule takes them, if any.
TEST(FamilyTrips, PhotosWithoutPosition) {
  Family f;
  f.home(0);
  f.home(2);
  f.add(0, at(60, 9), kSpot);
  const auto last = f.add(0, at(60, 18), kSpot);
  // Exactly two hours after the last positioned photo, so still within the inclusive limit; the
  // next photo is one millisecond beyond it.
  const auto near = f.add(0, at(60, 20), std::nullopt);
  const auto too_late = f.add(0, at(60, 20) + 1, std::nullopt);
  const auto past_origin = f.add(0, at(60, 20) + 2, Position{0.00001, 0});  // unusable
  const auto home_near = f.add(0, at(70, 12) + kHour, std::nullopt);        // after a home photo
  // Camera 1 has no positioned photo, so neither the near photo rule nor the own trip rule can
  // apply, and the trip's days are all that is left.
  const auto other_camera = f.add(0, at(60, 12), std::nullopt, 1);
  const auto skipped = f.add(0, at(60, 13), std::nullopt, 1);
  f.options.skip_ids = {skipped};
  // Person 2 stayed home but is marked as having been along.
  const auto marked = f.add(2, at(60, 15), std::nullopt, 1);
  // Person 3 has no positioned photo, no mark and no part in the trip, so each rule passes this
  // photo on.
  const auto not_marked = f.add(3, at(60, 16), std::nullopt);
  // Overlaps the trip by its full nine hours, from 09:00 to 18:00 on day 60.
  f.marks.push_back({2, at(60, 0), at(61, 0)});
  f.marks.push_back({9, at(60, 0), at(61, 0)});  // a person with no photos
  f.marks.push_back({2, at(61, 0), at(59, 0)});  // backwards
  // No time: left over, even beside a trip photo of the same camera.
  const auto untimed = f.add(0, 0, std::nullopt);
  const auto untimed_here = f.add(0, 0, kSpot);
  const auto before_1970 = f.add(0, -at(60, 18), std::nullopt);
  const auto r = f.run();
  ASSERT_EQ(r.trips.size(), 1u) << describe(r);
  // A value no trip index has here, so the check below shows that why_of really set it.
  std::size_t trip = 99;
  EXPECT_EQ(why_of(r, near, &trip), (Why{Why::NearPhoto{last}}));
  EXPECT_EQ(trip, 0u);
  EXPECT_TRUE(estimated(r, near));
  // 2 hours and 1 ms is too far for a near photo; the trip's day still holds it.
  EXPECT_EQ(why_of(r, too_late), (Why{Why::TripDays{}}));
  EXPECT_FALSE(estimated(r, too_late));
  EXPECT_EQ(why_of(r, past_origin), (Why{Why::TripDays{}}));
  // Taken an hour after the home photo of day 70: it borrows that position, joins no trip and
  // still does not count as left over.
  EXPECT_EQ(why_of(r, home_near), std::nullopt);
  EXPECT_TRUE(estimated(r, home_near));
  EXPECT_FALSE(left_over(r, home_near));
  EXPECT_EQ(why_of(r, other_camera), (Why{Why::TripDays{}}));
  EXPECT_EQ(why_of(r, skipped), std::nullopt);
  EXPECT_TRUE(left_over(r, skipped));
  EXPECT_EQ(why_of(r, marked), (Why{Why::Marked{}}));
  EXPECT_EQ(why_of(r, not_marked), std::nullopt);
  EXPECT_TRUE(left_over(r, not_marked));
  for (const auto id : {untimed, untimed_here, before_1970}) {
    EXPECT_EQ(why_of(r, id), std::nullopt) << id;
    EXPECT_TRUE(left_over(r, id)) << id;
    EXPECT_FALSE(estimated(r, id)) << id;
  }
  const auto& e =
      *std::find_if(r.estimated.begin(), r.estimated.end(), [&](auto& x) { return x.id == near; });
  // The borrowed position is an exact copy of the near photo's, so it can be compared without a
  // tolerance.
  EXPECT_EQ(e, (EstimatedPosition{near, kSpot.lat, kSpot.lng, last}));
  // Photos of the trip in time order, ids breaking ties.
  const auto& photos = r.trips[0].photos;
  EXPECT_TRUE(std::is_sorted(photos.begin(), photos.end(), [&](auto& a, auto& b) {
    // Looking a photo up by id - 1 works because this test added all its photos through add and
    // did not reorder them.
    auto time = [&](std::int64_t id) { return f.photos[static_cast<std::size_t>(id - 1)].t; };
    return std::pair(time(a.first), a.first) < std::pair(time(b.first), b.first);
  }));
}

TEST(FamilyTrips, OwnTripAndTripDaysForOthers) {
  Family f;
  f.home(0);
  f.home(1);
  f.add(0, at(60, 9), kSpot);
  f.add(0, at(61, 9), kSpot);
  f.add(0, at(61, 18), kSpot);
  // Camera 3 took one positioned photo on the trip: its other photos of
  // the trip join as the person's own trip, even far from that photo.
  f.add(0, at(60, 10), kSpot, 3);
  // 22 hours after camera 3's only positioned photo. Camera 0 has one just an hour away, but near
  // photos are sought within the same camera.
  const auto own = f.add(0, at(61, 8), std::nullopt, 3);
  // Person 1 was not on the trip: their photos join by days only when
  // they may join any trip.
  const auto stranger = f.add(1, at(60, 16), std::nullopt, 1);
  auto r = f.run();
  ASSERT_EQ(r.trips.size(), 1u) << describe(r);
  EXPECT_EQ(why_of(r, own), (Why{Why::OwnTrip{}}));
  EXPECT_EQ(why_of(r, stranger), std::nullopt);
  EXPECT_TRUE(left_over(r, stranger));
  f.options.any_trip_people = {1};
  r = f.run();
  EXPECT_EQ(why_of(r, stranger), (Why{Why::TripDays{}}));
  // Switches off only the last rule, so the stranger's photo is left over again while the own trip
  // photo keeps its reason.
  f.options.by_day = false;
  r = f.run();
  EXPECT_TRUE(left_over(r, stranger));
  EXPECT_EQ(why_of(r, own), (Why{Why::OwnTrip{}}));
  EXPECT_EQ(r.trips[0].days(), 2);
}

TEST(FamilyTrips, ShuffledPhotosGiveTheSameTrips) {
  Family f;
  // The fixed seed gives the same photos and the same shuffles on every run, so a failure can be
  // repeated.
  std::mt19937_64 random(112);
  for (std::size_t person = 0; person < 4; ++person) {
    f.home(person);
    for (std::int64_t d = 56; d <= 68; ++d) {
      if (random() % 3 == 0) continue;
      // Neighbouring persons are about 30 km apart and the first and last about 90 km, so some
      // pairs are much closer to each other than others.
      const Position where = north_of(kSpot, static_cast<double>(person * 30 + d % 5));
      // 61 seconds per person keep photos of different persons from sharing a time.
      f.add(person, at(d, 8) + static_cast<std::int64_t>(person) * 61'000, where);
      f.add(person, at(d, 13) + static_cast<std::int64_t>(person) * 61'000,
            random() % 2 ? std::optional(where) : std::nullopt, random() % 2);
    }
  }
  f.marks.push_back({3, at(58, 0), at(66, 0)});
  const auto before = describe(f.run());
  // Makes sure there is at least one trip, since comparing empty results would prove nothing.
  EXPECT_NE(before.find("trip"), std::string::npos);
  for (int round = 0; round < 3; ++round) {
    // The ids travel with the photos, so only the order of the input changes. No id is repeated
    // here; with repeats the order would matter, because the later photo wins.
    std::shuffle(f.photos.begin(), f.photos.end(), random);
    EXPECT_EQ(describe(f.run()), before);
  }
}

TEST(FamilyTrips, NonsenseInput) {
  Family f;
  f.home(0);
  f.add(0, at(60, 9), kSpot);
  f.add(0, at(60, 10), kSpot);
  const auto max = std::numeric_limits<std::int64_t>::max();
  const auto min = std::numeric_limits<std::int64_t>::min();
  // Repeated and negative ids: the later photo counts.
  f.photos.push_back({kSpot, 1, 0, 0, at(60, 11)});
  f.photos.push_back({std::nullopt, -5, 0, 0, at(60, 12)});
  f.photos.push_back({std::nullopt, -5, 0, 0, at(60, 13)});
  f.photos.push_back({kSpot, 7000, 1, 0, max});
  f.photos.push_back({std::nullopt, 7001, 0, 0, max});
  f.photos.push_back({std::nullopt, 7002, 0, 0, min});
  f.photos.push_back({Position{std::nan(""), 1e308}, 7003, 0, 0, at(60, 14)});
  // The first mark covers all of time and the second runs backwards across it, a distance that
  // does not fit in 64 bits.
  f.marks.push_back({0, min, max});
  f.marks.push_back({0, max, min});
  const auto r = f.run();
  // Counted over all trips, because why_of stops at the first hit and would not notice a photo
  // listed twice.
  std::size_t n_one = 0;
  for (const auto& t : r.trips) {
    for (const auto& [id, why] : t.photos) n_one += id == 1;
  }
  EXPECT_EQ(n_one, 1u) << describe(r);
  EXPECT_EQ(why_of(r, 1), (Why{Why::OwnPlace{}}));
  // The later photo with id -5 is from 13:00, exactly two hours after photo 1. The photo at 14:00
  // would be nearer, but its position is not a number, so it must not serve as a near photo.
  EXPECT_EQ(why_of(r, -5), (Why{Why::NearPhoto{1}}));
  EXPECT_TRUE(left_over(r, 7002));

  // Everyone at one spot: no trip at all.
  Family spot;
  // Three persons take turns at one spot for 400 days. With no other place in their photos,
  // nothing counts as being away.
  for (std::int64_t d = 0; d < 400; ++d) spot.add(static_cast<std::size_t>(d % 3), at(d, 9), kSpot);
  EXPECT_TRUE(spot.run().trips.empty());

  // Ten thousand people with one photo each, and a filter naming others.
  Family crowd;
  for (std::size_t p = 0; p < 10'000; ++p)
    crowd.add(p, at(static_cast<std::int64_t>(p % 300), 9),
              north_of(kSpot, static_cast<double>(p % 50)));
  const auto many = crowd.run();
  // Each person gets a journey, even when a single photo makes no trip.
  EXPECT_EQ(many.journeys.size(), 10'000u);
  EXPECT_TRUE(many.trips.empty());
  const auto some = family_trips_opts(crowd.photos, {}, OneCountry{}, kUtc, {},
                                      std::vector<std::size_t>{3, 20'000}, {});
  // Person 3 is in the crowd and person 20,000 is not. A name in the filter without photos adds no
  // empty journey.
  EXPECT_EQ(some.journeys.size(), 1u);
}

}  // namespace
}  // namespace qor_album::family
