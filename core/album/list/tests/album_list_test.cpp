// The album list builder on photo rows and record states made by hand: the
// timed columns, hand places, the people of the trip rule and the edits.

#include "qor/album/list/album_list.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "list_support.hpp"

namespace qor_album::list {
namespace {

using qor_library::index::PhotoRow;
using qor_record::body::HandPlace;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;
using test::person;

constexpr std::int64_t kJuly14 = 1'689'292'800'000;  // 2023-07-14 00:00 UTC
constexpr std::int64_t kDay = 86'400'000;

// The same number gives the same hash, so a test can name one photo in a row, a hand place and an
// album.
Hash32 h(std::uint8_t n) {
  Hash32 x;
  x.bytes.fill(n);
  return x;
}

PhotoRow photo(std::uint8_t n, std::optional<std::int64_t> t, bool positioned = false) {
  PhotoRow r;
  r.hash = h(n);
  r.capture_ms = t;
  r.person = person(1);
  if (positioned) {
    r.lat_e7 = 480'000'000;
    r.lon_e7 = 110'000'000;
  }
  return r;
}

Built build(const std::vector<PhotoRow>& rows, const HandInput& hand,
            const qor_album::rules::TripSettings& settings = {}) {
  // The zone is two hours east of UTC, so kJuly14 is 02:00 local time and still falls on 14 July.
  return albums(rows, hand, settings, test::NoPlaces{}, test::FixedZone(120), {h(1)});
}

TEST(AlbumList, NothingGivesNothing) {
  const auto b = build({}, {});
  EXPECT_TRUE(b.rows.empty());
  EXPECT_TRUE(b.untimed_no_place.empty());
  EXPECT_TRUE(b.trips.trips.empty());
}

TEST(AlbumList, UntimedPhotosAreInNoAlbum) {
  // Only photo 1 has a usable time. Zero and negative times are kept out of albums just like
  // missing ones, and photos 5 to 7 differ only in what is known of their place.
  std::vector rows{photo(1, kJuly14 + 10 * 3'600'000),
                   photo(2, std::nullopt),
                   photo(3, 0),
                   photo(4, -5),
                   photo(5, std::nullopt, true),
                   photo(6, std::nullopt),
                   photo(7, std::nullopt)};
  HandInput hand;
  hand.places = {{h(6), HandPlace{HandPlace::Point{1, 1}}}, {h(7), HandPlace{HandPlace::Clear{}}}};
  auto& made = hand.albums["hand:a"];
  made.created = true;
  // The hand album claims all seven photos, so the single photo it ends up with shows that a
  // missing time outweighs a choice made by hand.
  for (std::uint8_t n = 1; n <= 7; ++n) made.photos[h(n)] = true;
  const auto b = build(rows, hand);
  ASSERT_EQ(b.rows.size(), 1u);
  EXPECT_EQ(b.rows[0].photos.size(), 1u);
  EXPECT_EQ(b.rows[0].photos[0].first, h(1));
  // First photographed 14 July 2023 (local): named by year and month.
  EXPECT_EQ(b.rows[0].name, "2023-07");
  EXPECT_EQ(b.rows[0].start_date, "2023-07-14");
  EXPECT_EQ(b.rows[0].cover, h(1));
  std::vector<Hash32> untimed;
  // Photo 5 has its own position and photo 6 a hand point, so neither is listed. Time -5 sorts
  // before 0, which puts photo 4 ahead of photo 3.
  for (const auto& u : b.untimed_no_place) untimed.push_back(u.hash);
  // Without a time and without any place, or with the place cleared; rows
  // with no time at all first, then by time.
  EXPECT_EQ(untimed, (std::vector{h(2), h(7), h(4), h(3)}));
}

TEST(AlbumList, OwnPositionWinsOverAHandPoint) {
  // Photos 2 and 3 have no position of their own. The first gets a hand point at 1.0, 2.0 degrees,
  // the other only a pointer to an album, which carries no coordinates.
  std::vector rows{photo(1, kJuly14, true), photo(2, kJuly14 + 1000), photo(3, kJuly14 + 2000)};
  HandInput hand;
  hand.places = {{h(1), HandPlace{HandPlace::Point{10'000'000, 20'000'000}}},
                 {h(2), HandPlace{HandPlace::Point{10'000'000, 20'000'000}}},
                 {h(3), HandPlace{HandPlace::Album{"hand:a"}}}};
  auto& made = hand.albums["hand:a"];
  made.created = true;
  made.name = "Mine";
  made.photos = {{h(1), true}, {h(2), true}, {h(3), true}};
  const auto b = build(rows, hand);
  // The hand point far from the first photo makes a trip of its own.
  ASSERT_EQ(b.rows.size(), 2u);
  const auto mine = std::find_if(b.rows.begin(), b.rows.end(),
                                 [](const AlbumRow& r) { return r.id == "hand:a"; });
  ASSERT_NE(mine, b.rows.end());
  EXPECT_EQ(mine->name, "Mine");
  // The flag beside each hash is true where the place came from a hand edit. Photo 1 keeps false
  // because its own position was used.
  EXPECT_EQ(mine->photos,
            (std::vector<std::pair<Hash32, bool>>{{h(1), false}, {h(2), true}, {h(3), true}}));
  // Only two photos reach the journey, since photo 3 has no coordinates. Journeys are keyed by a
  // person's number within the build, here 0 for person(1).
  const auto& journey = b.trips.journeys.at(0);
  ASSERT_EQ(journey.photos.size(), 2u);
  EXPECT_EQ(journey.photos[0].lat, 48.0);
  EXPECT_EQ(journey.photos[1].lat, 1.0);
  EXPECT_EQ(b.hand_albums, (std::vector<std::pair<std::size_t, std::string>>{{2, "hand:a"}}));
}

TEST(AlbumList, PeopleOfTheRuleAndKeptTrips) {
  std::vector rows{photo(1, kJuly14, true), photo(2, kJuly14 + kDay, true)};
  rows[1].person = person(2);
  qor_album::rules::TripSettings settings;
  // Text that is no person id is passed over without spoiling the rest of the list, so person(2)
  // alone gets a journey, under key 1.
  settings.people = qor_album::rules::People::just({person(2).text(), "not an id"});
  HandInput hand;
  auto& kept = hand.albums["alb:rule-trips:old"];
  kept.name = "Old trip";
  // The range reaches one millisecond to either side of the first photo; the second lies a day
  // later. That first photo belongs to someone the trip rule leaves out, yet the edited album
  // still shows it.
  kept.range = {static_cast<std::uint64_t>(kJuly14 - 1), static_cast<std::uint64_t>(kJuly14 + 1)};
  const auto b = build(rows, hand, settings);
  EXPECT_EQ(b.trips.journeys.size(), 1u);
  EXPECT_TRUE(b.trips.journeys.contains(1));
  ASSERT_EQ(b.rows.size(), 1u);
  EXPECT_EQ(b.rows[0].id, "alb:rule-trips:old");
  EXPECT_EQ(b.rows[0].kind, "hand");
  EXPECT_EQ(b.rows[0].photos.size(), 1u);
  EXPECT_TRUE(b.rows[0].hand_edited);
}

}  // namespace
}  // namespace qor_album::list
