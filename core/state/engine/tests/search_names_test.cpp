/*
 * Checks the search of photos by place name and by album name, first on the free functions with
 * hand-made spots and rows, then through an engine state with the bundled geocoder and a real
 * library. The typed text goes through query_text before it is compared, so the album cases pass
 * raw text in and expect case and outer blanks not to matter. The small builders make hashes from
 * one number, which lets a test name a photo by that number. The last test puts its photos into
 * the index first, since the album list is made from them.
 */
#include <gtest/gtest.h>

#include <set>

#include "qor/state/albums/album_set.hpp"
#include "qor/state/engine/search_names.hpp"
#include "state_fixture.hpp"

namespace qor_state::testing {
namespace {

namespace sn = search_names;
using qor_library::index::PhotoSpot;
using qor_record::ids::Hash32;

// Fills the whole hash with n, so two photos are the same exactly when their numbers are.
Hash32 hash(std::uint8_t n) {
  Hash32 h;
  h.bytes.fill(n);
  return h;
}

// Degrees become whole steps of 1e-7 degree. Rounding, not cutting, keeps 48.8530 at 488530000
// even when the product lands a hair below it.
PhotoSpot spot(std::uint8_t n, double lat, double lng) {
  return {hash(n), std::llround(lat * 1e7), std::llround(lng * 1e7)};
}

TEST(SearchNames, QueryTextAndCells) {
  EXPECT_EQ(sn::query_text("  PARIS \u00A0"), "paris");
  EXPECT_EQ(sn::query_text("\u2003\u00C9vora\t"), "\u00E9vora");
  // A cell is the nearest hundredth of a degree: 48.855 gives 4885.5 and so 4886. The negative
  // pair pins halves going away from zero: -0.5 becomes -1 and -1.5 becomes -2, where rounding
  // halves upwards would give 0 and -1.
  EXPECT_EQ(sn::name_cell(48.855, 2.345), (std::pair<std::int64_t, std::int64_t>{4886, 235}));
  EXPECT_EQ(sn::name_cell(-0.005, -0.015), (std::pair<std::int64_t, std::int64_t>{-1, -2}));
}

TEST(SearchNames, OneAnswerPerCell) {
  int asked = 0;
  // Names by longitude: each spot's own, so a shared answer shows.
  auto names_of = [&](double, double lng) -> std::vector<std::string> {
    ++asked;
    if (lng > 100) return {};
    return {lng < 2.3405 ? "paris" : "elsewhere", "france"};
  };
  // 1 and 2 lie 300 m apart in one cell: 2 takes 1's answer.
  const std::vector<PhotoSpot> spots = {spot(1, 48.8530, 2.3400), spot(2, 48.8530, 2.3441),
                                        spot(3, 48.0, 2.35), spot(4, 10.0, 120.0)};
  // Spot 2 on its own would be "elsewhere", as 2.3441 is past 2.3405. It is found only because
  // 2.3400 and 2.3441 both round to cell 234 and spot 1 comes first.
  EXPECT_EQ(sn::photos_named(spots, "paris", names_of), (std::vector<Hash32>{hash(1), hash(2)}));
  // Three questions for four spots: one for the cell of 1 and 2, one for 3 and one for 4. The
  // count is read here because the searches below use the same counter.
  EXPECT_EQ(asked, 3);
  // Empty: every spot with a name, none without.
  EXPECT_EQ(sn::photos_named(spots, "", names_of),
            (std::vector<Hash32>{hash(1), hash(2), hash(3)}));
  // The start of a name is enough, and a match on any of a spot's names counts, here on "france".
  EXPECT_EQ(sn::photos_named(spots, "fran", names_of),
            (std::vector<Hash32>{hash(1), hash(2), hash(3)}));
}

::qor_album::rows::AlbumRow album(std::string name, std::initializer_list<std::uint8_t> photos) {
  ::qor_album::rows::AlbumRow row;
  // The id is copied before the next line moves the name away; the other way round it would be
  // taken from a moved-from string.
  row.id = name;
  row.name = std::move(name);
  // Even numbers get a true flag beside their hash. Photos 2 and 4 are expected like the others,
  // so the flag does not keep a photo out of the result.
  for (auto n : photos) row.photos.emplace_back(hash(n), n % 2 == 0);
  return row;
}

// Drops order and repeats, so a caller that cares about repeats has to compare sizes as well.
std::set<Hash32> as_set(const std::vector<Hash32>& hashes) {
  return {hashes.begin(), hashes.end()};
}

TEST(SearchNames, PhotosOfAlbumsByName) {
  const std::vector<::qor_album::rows::AlbumRow> rows = {
      album(" Summer in PARIS ", {1, 2}), album("Paris again", {2, 3}), album("Lyon", {4}),
      album("\u00C9vora", {5})};
  struct Case {
    std::string typed;
    std::set<Hash32> found;
  };
  // The typed text may sit anywhere in an album's name: "in paris" meets only the first album,
  // "paris" the first two. Empty text meets every album, and a name no album has gives an empty
  // result, not an error.
  const std::vector<Case> cases = {
      {"paris", {hash(1), hash(2), hash(3)}},
      {"  PARIS ", {hash(1), hash(2), hash(3)}},
      {"in paris", {hash(1), hash(2)}},
      {"\u00E9vora", {hash(5)}},
      {"", {hash(1), hash(2), hash(3), hash(4), hash(5)}},
      {"rome", {}},
  };
  for (const auto& c : cases) {
    const auto found = sn::photos_in_albums(rows, sn::query_text(c.typed));
    // Each photo once, even when two matching albums hold it.
    EXPECT_EQ(found.size(), c.found.size()) << c.typed;
    EXPECT_EQ(as_set(found), c.found) << c.typed;
  }
}

class PlaceNames : public StateTest {};

TEST_F(PlaceNames, TheBundledGeocoderNamesASpot) {
  auto state = make();
  auto geo = state->geocoder();
  ASSERT_TRUE(geo) << geo.error();
  const auto paris = sn::names_of_spot(**geo, 48.8566, 2.3522);
  // The city may stand anywhere among the names, but the country has to be the last one.
  EXPECT_NE(std::find(paris.begin(), paris.end(), "paris"), paris.end());
  EXPECT_EQ(paris.back(), "france");
  // Mid-ocean: nothing within reach.
  EXPECT_TRUE(sn::names_of_spot(**geo, -40.0, -120.0).empty());
  // Without a library: the library's refusal.
  auto none = state->photos_in_place_named("paris");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status(), 412);
}

// A real library: weeks at home in Munich around five days in Paris, as
// the album list makes them into a trip album with the bundled place data.
TEST_F(PlaceNames, AlbumNamesOverTheAlbumList) {
  auto state = make();
  // Asked before set_library, so the refusal comes from the missing library and not from an empty
  // album list.
  auto none = state->photos_in_albums_named("paris");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().status(), 412);

  auto lib = person_library();
  ASSERT_TRUE(lib.scan(qor_library::scan::Scope::all()));
  state->set_library(std::move(lib));
  constexpr std::int64_t kJuly1 = 1'688'169'600'000;  // 2023-07-01 00:00 UTC
  constexpr std::int64_t kDay = 86'400'000;
  std::set<Hash32> in_paris;
  auto added = state->library()->with_index([&](qor_library::index::Index& ix) {
    // Sixty days, from 20 before July 1 to 39 after. d + 100 runs from 80 to 139, which fits one
    // byte and gives each photo its own hash.
    for (std::int64_t d = -20; d < 40; ++d) {
      qor_library::index::PhotoRow r;
      r.hash.bytes[0] = static_cast<std::uint8_t>(d + 100);
      r.hash.bytes[31] = 0x5a;
      r.size = 100;
      r.media = 1;
      r.original_name = "p.jpg";
      // Noon UTC is 14:00 at the offset of 120 minutes, far from midnight, so each photo falls on
      // the same date in both.
      r.capture_ms = kJuly1 + d * kDay + 12 * 3'600'000;
      r.capture_offset_min = 120;
      r.person = sam;
      // Days 5 to 9, five photos in Paris; the other 55 are at home.
      const bool away = d >= 5 && d < 10;
      r.lat_e7 = away ? 488'566'000 : 481'372'000;
      r.lon_e7 = away ? 23'522'000 : 115'755'000;
      r.status = qor_library::index::photo_status::kHere;
      if (away) in_paris.insert(r.hash);
      // The first failed insert ends the loop and becomes the result that is asserted below.
      if (auto put = ix.upsert_photo(r); !put) return put;
    }
    return qor_library::index::Result<void>{};
  });
  ASSERT_TRUE(added);

  auto set = state->albums_of(false);
  ASSERT_TRUE(set) << set.error().message();
  std::string names;
  std::set<Hash32> in_albums;
  for (const auto& row : (*set)->rows) {
    names += row.name + "; ";
    for (const auto& [h, estimated] : row.photos) in_albums.insert(h);
  }
  ASSERT_FALSE(in_albums.empty()) << names;

  auto paris = state->photos_in_albums_named("  PARIS ");
  ASSERT_TRUE(paris) << paris.error().message();
  EXPECT_EQ(as_set(*paris), in_paris) << names;
  // Compared as lists, so the order has to agree too, not just the photos.
  EXPECT_EQ(*paris, *state->photos_in_albums_named("paris"));
  auto every = state->photos_in_albums_named("");
  ASSERT_TRUE(every);
  // The size is compared besides the set, because the set alone would hide a photo given twice.
  EXPECT_EQ(every->size(), in_albums.size());
  EXPECT_EQ(as_set(*every), in_albums);
  EXPECT_TRUE(state->photos_in_albums_named("no such album")->empty());
}

}  // namespace
}  // namespace qor_state::testing
