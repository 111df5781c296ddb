// Trip albums, rule albums and photos without a place from the whole
// builder, on a small place lookup of three towns.

#include <gtest/gtest.h>

#include <set>

#include "list_support.hpp"
#include "qor/album/albums/albums.hpp"
#include "qor/album/geo/geo.hpp"
#include "qor/album/list/album_list.hpp"
#include "qor/media/metadata/capture.hpp"
#include "qor/testkit/command.hpp"

namespace qor_album::list {
namespace trips_test {
namespace {

using qor_library::index::PhotoRow;
using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;
using test::person;

using test::kTowns;
using test::Town;
using test::Towns;

// Tests count days from here starting at zero, so day 10 is 11 July.
constexpr std::int64_t kJuly1 = 1'688'169'600'000;  // 2023-07-01 00:00 UTC
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHour = 3'600'000;

DeviceId device(std::uint8_t n) {
  DeviceId d;
  d.bytes.fill(n);
  return d;
}

// Photos of made-up rows, numbered so that every hash differs.
struct Photos {
  std::vector<PhotoRow> rows;
  // Starts at 1, so no photo gets an all-zero hash.
  std::uint16_t next = 1;

  // Callers use the returned row to set what the parameters do not cover, such as the source of
  // the capture time.
  PhotoRow& add(std::uint8_t who, std::optional<std::int64_t> t, const Town* at,
                std::optional<std::uint8_t> camera = std::nullopt) {
    PhotoRow r;
    // The counter is split with its high byte first, so 300 becomes the bytes 1 and 44. One byte
    // alone would repeat after 256 photos.
    r.hash.bytes[0] = static_cast<std::uint8_t>(next >> 8);
    r.hash.bytes[1] = static_cast<std::uint8_t>(next);
    ++next;
    r.capture_ms = t;
    r.person = person(who);
    if (at) {
      r.lat_e7 = static_cast<std::int64_t>(at->lat * 1e7);
      r.lon_e7 = static_cast<std::int64_t>(at->lng * 1e7);
    }
    // Without a camera number the person's number is used, so all of a person's plain photos share
    // one device. Tests pass a separate number when they need a camera that has never recorded a
    // position, because the reason given for a missing place depends on that.
    r.source_device = device(camera.value_or(who));
    rows.push_back(r);
    return rows.back();
  }
  // A month at home around `away` days spent at `town` from day `from`.
  void life(std::uint8_t who, std::int64_t from, std::int64_t days, const Town& town) {
    // Covers 60 days, with one noon photo on each day at home and two on each day away. With from
    // = 10 and days = 3 the person is away from 11 to 13 July, which gives 57 + 6 = 63 rows. The
    // home days on both sides let the builder find the home and see the return.
    for (std::int64_t d = -20; d < 40; ++d) {
      if (d >= from && d < from + days) {
        add(who, kJuly1 + d * kDay + 10 * kHour, &town);
        add(who, kJuly1 + d * kDay + 16 * kHour, &town);
      } else {
        add(who, kJuly1 + d * kDay + 12 * kHour, &kTowns[0]);
      }
    }
  }
};

Built build(const Photos& p, const HandInput& hand = {},
            const qor_album::rules::TripSettings& settings = {}) {
  // The zone has no offset, so local dates in the expected values equal UTC dates.
  return albums(p.rows, hand, settings, Towns{}, test::FixedZone(0), {});
}

// The pointers lead into b.rows and keep its order, so the Built must outlive the result.
std::vector<const AlbumRow*> of_kind(const Built& b, std::string_view kind) {
  std::vector<const AlbumRow*> out;
  for (const auto& r : b.rows) {
    if (r.kind == kind) out.push_back(&r);
  }
  return out;
}

// Follows the trip's first member to that person's journey, from there to their own trip, and on
// to the place stored as its home. The other members are not looked at, so the key stands for the
// whole trip only if they share a home.
std::string home_key_of(const Built& b, std::size_t trip) {
  const auto [who, member] = b.trips.trips.at(trip).members.front();
  const auto& j = b.trips.journeys.at(who);
  return qor_album::albums::place_key(j.places.at(j.trips.at(member).home));
}

TEST(TripAlbumIds, ShortHashIsTheStartOfBlake3) {
  for (const std::string key : {"town:123", "at:48.14,11.58", "none", "at:-0.50,-179.99"}) {
    // The expected value comes from the b3sum program, so the test needs it on the path. printf
    // '%s' adds no newline that would change the hash, while cut ends its output with one, hence
    // the "\n" in the comparison. The key stands in single quotes and must not contain any.
    const auto r = qor_testkit::run_command("printf '%s' '" + key + "' | b3sum | cut -c1-4");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(short_hash(key) + "\n", r.out) << key;
  }
  // The fourth argument is the number of parts. The place is added to the id only when there is
  // more than one part and the place is not empty, as the three cases show.
  EXPECT_EQ(trip_album_id("2023-07-01", "none", "town:5", 1),
            "alb:rule-trips:2023-07-01:home-" + short_hash("none"));
  EXPECT_EQ(trip_album_id("2023-07-01", "none", "town:5", 2),
            "alb:rule-trips:2023-07-01:home-" + short_hash("none") + ":p-" + short_hash("town:5"));
  EXPECT_EQ(trip_album_id("2023-07-01", "none", "", 2),
            "alb:rule-trips:2023-07-01:home-" + short_hash("none"));
  // Coordinates are cut to two decimals: -0.499 becomes -0.50 and 11.575 becomes 11.57, as a
  // double cannot hold 11.575 exactly. Once a city is set, it replaces the coordinates in the key.
  qor_album::journey::Place at;
  at.lat = -0.499;
  at.lng = 11.575;
  EXPECT_EQ(qor_album::albums::place_key(at), "at:-0.50,11.57");
  at.city = 123;
  EXPECT_EQ(qor_album::albums::place_key(at), "town:123");
}

TEST(TripAlbumIds, TripsOfOneDayFromOneHomeAreNumbered) {
  Photos p;
  // Three people leave the same home on the same day for different towns. Start date and home key
  // are therefore equal, and only a number can tell the album ids apart.
  p.life(1, 10, 3, kTowns[1]);
  p.life(2, 10, 3, kTowns[2]);
  p.life(3, 10, 3, kTowns[3]);
  const auto b = build(p);
  const auto trips = of_kind(b, "trip");
  ASSERT_EQ(trips.size(), 3u);
  ASSERT_EQ(b.trips.trips.size(), 3u);
  const auto base = trip_album_id("2023-07-11", home_key_of(b, 0), "", 1);
  EXPECT_EQ(home_key_of(b, 0), "town:0");
  // Gathered in a set because the test does not fix which person's trip gets the plain id and
  // which get -2 and -3.
  std::set<std::string> ids;
  for (const auto* r : trips) {
    ids.insert(r->id);
    EXPECT_EQ(r->id.find(":p-"), std::string::npos);
    ASSERT_TRUE(r->facts);
    EXPECT_EQ(r->facts->home_name, "Munich");
    EXPECT_EQ(r->facts->parts, 1u);
    // The trip ends this way because the noon photo of 14 July is back in Munich.
    EXPECT_EQ(r->facts->ended, "home_again");
    EXPECT_EQ(r->start_date, "2023-07-11");
    EXPECT_EQ(r->day_places.size(), 3u);
  }
  EXPECT_EQ(ids, (std::set<std::string>{base, base + "-2", base + "-3"}));
}

TEST(TripAlbums, ALongTripIsSplitByPlaceUnlessItsWholeAlbumWasEdited) {
  Photos p;
  p.life(1, 10, 4, kTowns[1]);
  // The same trip goes on to Rome.
  for (auto& r : p.rows) {
    // Whole days since 1 July: noon on day 14 is 14.5 days and gives 14. Days before July round
    // toward zero, which does no harm as only days 14 to 17 are moved. Paris on days 10 to 13 and
    // Rome after it make eight days away without a return home between them.
    const auto day = (*r.capture_ms - kJuly1) / kDay;
    if (day >= 14 && day < 18) {
      r.lat_e7 = static_cast<std::int64_t>(kTowns[2].lat * 1e7);
      r.lon_e7 = static_cast<std::int64_t>(kTowns[2].lng * 1e7);
    }
  }
  const auto split = build(p);
  auto trips = of_kind(split, "trip");
  ASSERT_EQ(trips.size(), 2u);
  for (const auto* r : trips) {
    ASSERT_TRUE(r->facts);
    EXPECT_EQ(r->facts->cut, "places");
    EXPECT_EQ(r->facts->parts, 2u);
    EXPECT_NE(r->id.find(":p-"), std::string::npos);
  }
  EXPECT_EQ(trips[0]->day_places.front().second, "Rome");  // newest first
  // Albums run newest first, but the days inside an album run oldest first, so the Paris part
  // opens with the day of departure.
  EXPECT_EQ(trips[1]->day_places.front(),
            (std::pair<std::string, std::string>{"2023-07-11", "Paris"}));

  // The id the trip would have as a single album. It is worked out from the split build, since
  // start date and home are the same either way.
  const auto whole = trip_album_id("2023-07-11", home_key_of(split, 0), "", 1);
  HandInput renamed;
  renamed.albums[whole].name = "Our summer";
  HandInput pointed;
  // The photo pointed at the album is the first row, taken at home on 11 June, long before the
  // trip. The mere mention of the whole album's id is enough to keep the trip in one piece.
  pointed.places = {{p.rows.front().hash, {qor_record::body::HandPlace::Album{whole}}}};
  for (const auto* hand : {&renamed, &pointed}) {
    const auto kept = build(p, *hand);
    trips = of_kind(kept, "trip");
    ASSERT_EQ(trips.size(), 1u);
    EXPECT_EQ(trips[0]->id, whole);
    EXPECT_EQ(trips[0]->facts->cut, "kept_by_hand");
    // Only the rename counts as an edit of the album itself; a photo pointing to it does not.
    EXPECT_EQ(trips[0]->hand_edited, hand == &renamed);
    // Four days in Paris and four in Rome, now in one album.
    EXPECT_EQ(trips[0]->day_places.size(), 8u);
  }
  // Splitting switched off: one album, cut "split_off".
  qor_album::rules::TripSettings off;
  off.split.enabled = false;
  const auto unsplit = build(p, {}, off);
  trips = of_kind(unsplit, "trip");
  ASSERT_EQ(trips.size(), 1u);
  EXPECT_EQ(trips[0]->facts->cut, "split_off");
}

TEST(TripAlbums, PhotosByDateMarksAndPhotosPlacedByHand) {
  Photos p;
  p.life(1, 10, 3, kTowns[1]);
  // Without a position, from cameras that never record one: person 1's
  // joins the trip by its days; so does person 4's, who may join any trip.
  const auto own_day = p.add(1, kJuly1 + 11 * kDay + 13 * kHour, nullptr, 50).hash;
  const auto shared_day = p.add(4, kJuly1 + 11 * kDay + 14 * kHour, nullptr, 51).hash;
  // Left without a place, then placed in the trip's album by hand.
  const auto placed = p.add(6, kJuly1 + 30 * kDay, nullptr, 52).hash;
  // A first build without any edits supplies the album id the hand place needs, and serves below
  // as the comparison for the waiting photos.
  const auto first = build(p);
  ASSERT_EQ(of_kind(first, "trip").size(), 1u);
  const auto id = of_kind(first, "trip")[0]->id;

  HandInput hand;
  hand.shared = {person(4)};
  hand.places = {{placed, {qor_record::body::HandPlace::Album{id}}}};
  const auto range = [](std::uint64_t from, std::uint64_t to) {
    return qor_record::body::TripTarget{qor_record::body::TripTarget::Range{from, to}};
  };
  const auto trip_start = static_cast<std::uint64_t>(kJuly1 + 10 * kDay);
  // Only the marks of persons 5 and 3 should count. Person 7's mark is switched off, person 8's
  // range ends at 2^63, one more than a signed 64-bit time can hold, and person 9's ends a day
  // before the trip starts.
  hand.marks = {{person(5), range(trip_start, trip_start + kDay), true},
                {person(3), range(trip_start, trip_start + kDay), true},
                {person(7), range(trip_start, trip_start + kDay), false},
                {person(8), range(trip_start, std::uint64_t{1} << 63), true},
                {person(9), range(0, trip_start - kDay), true}};
  const auto b = build(p, hand);
  const auto trips = of_kind(b, "trip");
  ASSERT_EQ(trips.size(), 1u);
  const auto& row = *trips[0];
  // Placing a photo by hand leaves the id alone, so the edits stored under it still apply.
  EXPECT_EQ(row.id, id);
  // In order of time: 13:00, then 14:00 on 12 July.
  EXPECT_EQ(row.by_date, (std::vector<Hash32>{own_day, shared_day}));
  // Person 4 is in the album only by date; person 6 by a photo placed by hand.
  EXPECT_EQ(row.person_ids, (std::vector<PersonId>{person(1), person(6)}));
  // Sorted by person, although the marks were given with person 5 first.
  EXPECT_EQ(row.marked_person_ids, (std::vector<PersonId>{person(3), person(5)}));
  const auto held = std::find_if(row.photos.begin(), row.photos.end(),
                                 [&](const auto& e) { return e.first == placed; });
  ASSERT_NE(held, row.photos.end());
  // True because the place was set by hand.
  EXPECT_TRUE(held->second);
  for (const auto& g : b.no_place) {
    EXPECT_EQ(std::find(g.hashes.begin(), g.hashes.end(), placed), g.hashes.end());
  }
  // Without the hand place the photo waits in a group of its own, as does
  // person 4's while that person may not join others' trips by date.
  ASSERT_EQ(first.no_place.size(), 2u);
  EXPECT_EQ(first.no_place[0].hashes, std::vector<Hash32>{shared_day});
  // The waiting group names the trip it falls into by date, while the photo taken on 31 July, long
  // after the return, has no album to name.
  EXPECT_EQ(first.no_place[0].album, id);
  EXPECT_EQ(first.no_place[1].hashes, std::vector<Hash32>{placed});
  EXPECT_EQ(first.no_place[1].reason, "camera_has_no_location");
  EXPECT_EQ(first.no_place[1].album, std::nullopt);
}

TEST(RuleAlbums, GuessedTimesHaveNoDateAndPhotosWithoutPositionNoPlace) {
  Photos p;
  p.add(1, kJuly1, &kTowns[1]);
  p.add(1, kJuly1 + kHour, nullptr);
  // This and the next photo carry July times from sources that count as guesses, so the rule for
  // July must leave them out while a rule on places still takes them.
  p.add(2, kJuly1 + 2 * kHour, &kTowns[2]).capture_source = qor_media::metadata::source::intake;
  p.add(2, kJuly1 + 3 * kHour, &kTowns[2]).capture_source =
      qor_media::metadata::source::supplied_mtime;
  p.add(2, kJuly1 + 40 * kDay, &kTowns[2]);
  HandInput hand;
  const auto rule = [](std::string id, nlohmann::json body) {
    const std::vector<PersonId> family{person(1), person(2)};
    // The result is dereferenced unchecked, so each body must be a valid request. The names in it
    // are resolved against a family of persons 1 and 2, and the true is the enabled flag that is
    // cleared further down.
    return qor_album::rule_json::AdvancedRule{
        std::move(id), *qor_album::rule_json::conditions_from_request(body, family), true, 1};
  };
  hand.rules = {rule("rule-july", {{"name", "July"}, {"months", {7}}}),
                rule("rule-france", {{"name", "In France"}, {"places", {"france"}}}),
                rule("rule-paris", {{"name", "Paris"}, {"places", {" PARIS "}}}),
                rule("rule-none", {{"name", "Nothing"}, {"date_from", "2030-01-01"}})};
  // Has the same condition as the July rule, so only the cleared flag keeps it from matching the
  // same two photos.
  hand.rules.push_back(rule("rule-off", {{"name", "Off"}, {"months", {7}}}));
  hand.rules.back().enabled = false;
  const auto b = build(p, hand);
  std::map<std::string, std::vector<Hash32>> got;
  for (const auto* r : of_kind(b, "rule")) {
    for (const auto& [hash, estimated] : r->photos) got[r->id].push_back(hash);
    EXPECT_TRUE(r->by_date.empty());
    EXPECT_FALSE(r->facts);
  }
  const auto& rows = p.rows;
  EXPECT_EQ(got,
            (std::map<std::string, std::vector<Hash32>>{
                {"alb:rule-july:all", {rows[0].hash, rows[1].hash}},
                {"alb:rule-france:all", {rows[0].hash, rows[2].hash, rows[3].hash, rows[4].hash}},
                {"alb:rule-paris:all", {rows[0].hash}}}));
}

TEST(NoPlace, GroupsByCameraAnd48Hours) {
  Photos p;
  const std::int64_t t0 = kJuly1 + 100 * kDay;
  p.add(1, t0, nullptr, 10);
  // The limit applies to the gap between neighbouring photos, not to the whole span: 47 hours join
  // and 49 hours split, while the daily series of six spans 120 hours and stays one group.
  p.add(1, t0 + 47 * kHour, nullptr, 10);  // one group with the first
  p.add(1, t0, nullptr, 11);
  p.add(1, t0 + 49 * kHour, nullptr, 11);                            // a second group
  for (int d = 0; d < 6; ++d) p.add(1, t0 + d * kDay, nullptr, 12);  // a daily series
  // A single photo with a position, 200 days earlier, changes the reason for this camera's group
  // from "camera_has_no_location" to "location_off".
  p.add(1, t0 - 200 * kDay, &kTowns[0], 12);                         // the camera knows places
  p.add(2, t0 + kHour, nullptr).source_device.reset();               // no device at all
  auto& clear = p.add(2, std::nullopt, nullptr, 13);
  auto& pointed = p.add(2, std::nullopt, nullptr, 13);
  HandInput hand;
  hand.places = {{clear.hash, {qor_record::body::HandPlace::Clear{}}},
                 {pointed.hash, {qor_record::body::HandPlace::Point{1, 1}}}};
  // Person 2's album over the time: a hint for person 1, not for person 2.
  auto& album = hand.albums["alb:hand:trip"];
  album.created = true;
  album.name = "Kept";
  // Row 11 is person 2's photo without a device, taken at t0 + 1 hour, which makes that instant
  // the time of the album. Being in the album gives the photo no place, so it still waits in a
  // group of its own.
  album.photos = {{p.rows[11].hash, true}};
  const auto b = build(p, hand);

  using Group = std::tuple<std::size_t, std::string, std::optional<std::string>>;
  std::vector<Group> got;
  for (const auto& g : b.no_place) got.emplace_back(g.hashes.size(), g.reason, g.album);
  const std::optional<std::string> hint = "alb:hand:trip", none;
  // Groups are ordered by their start, with the untimed one last. The first group runs from t0 to
  // t0 + 47 hours and the daily series to t0 + 120 hours, so both contain the album's time and get
  // the hint. The lone photos of camera 11, at t0 and t0 + 49 hours, miss it and get none.
  EXPECT_EQ(got, (std::vector<Group>{{2, "camera_has_no_location", hint},
                                     {1, "camera_has_no_location", none},
                                     {6, "location_off", hint},
                                     {1, "unknown", none},
                                     {1, "camera_has_no_location", none},
                                     {1, "camera_has_no_location", none}}));
  // Listed once, although two groups point to it.
  EXPECT_EQ(b.nearby_trips, std::vector<std::string>{"alb:hand:trip"});
  // The untimed group holds the cleared photo only.
  EXPECT_EQ(b.no_place.back().hashes, std::vector<Hash32>{clear.hash});
  // Zero together with an empty date stands for no time, not for a day in 1970.
  EXPECT_EQ(b.no_place.back().from_ms, 0);
  EXPECT_EQ(b.no_place.back().from_date, "");
}

}  // namespace
}  // namespace trips_test
}  // namespace qor_album::list
