#include <gtest/gtest.h>

#include <limits>

#include "qor/state/albums/album_set.hpp"
#include "qor/state/engine/family_fetch.hpp"
#include "state_fixture.hpp"

namespace qor_state::testing {
namespace {

namespace ff = family_fetch;
namespace ix = qor_library::index;
using qor_record::ids::Hash32;

TEST(FamilyFetch, PlaceKindAndCount) {
  ::qor_album::rows::AlbumRow row;
  row.id = "alb:1";
  row.name = "Away";
  row.kind = "rule";
  row.photos = {{Hash32{}, false}, {Hash32{}, true}};
  EXPECT_EQ(ff::place_of(row), std::nullopt);
  row.facts.emplace();
  for (const char* name : {"A", "B", "A", "B", "C"}) row.facts->place_runs.push_back({"p", name});
  // Equal counts: the earliest in the list.
  EXPECT_EQ(ff::place_of(row), "A");
  row.facts->place_runs.push_back({"p", "B"});
  EXPECT_EQ(ff::place_of(row), "B");

  struct Case {
    std::string kind;
    std::uint64_t number;
  };
  for (const auto& c : std::vector<Case>{{"trip", 1}, {"hand", 3}, {"rule", 0}, {"other", 0}}) {
    row.kind = c.kind;
    EXPECT_EQ(ff::album_item(row).album_kind, c.number) << c.kind;
  }
  const auto item = ff::album_item(row);
  EXPECT_EQ(item.count, 2u);
  EXPECT_EQ(item.place, "B");
  EXPECT_EQ(item.cover, Hash32{});
}

TEST(FamilyFetch, TheVersionCountsEachChangeOnce) {
  ff::VersionKept kept;
  ff::Reading r{5, 11, std::array<std::uint64_t, 3>{1, 100, 0}, "v1"};
  EXPECT_EQ(ff::fold_version(kept, r, 1000), 1005u);
  // The base time is kept from the first reading.
  EXPECT_EQ(ff::fold_version(kept, r, 9000), 1005u);
  // A new photo: inputs, totals and the album version each count once.
  r = {5, 12, std::array<std::uint64_t, 3>{2, 200, 0}, "v2"};
  EXPECT_EQ(ff::fold_version(kept, r, 9000), 1008u);
  // A busy Viewer reads no inputs and no totals: nothing counts.
  EXPECT_EQ(ff::fold_version(kept, {6, std::nullopt, std::nullopt, "v2"}, 9000), 1009u);
  // The album set gone from the cache counts; coming back as first seen
  // does not.
  EXPECT_EQ(ff::fold_version(kept, {5, 12, r.totals, std::nullopt}, 9000), 1009u);
  EXPECT_EQ(ff::fold_version(kept, {5, 12, r.totals, "v3"}, 9000), 1009u);
  // Sums stop at the top.
  EXPECT_EQ(
      ff::fold_version(kept, {std::numeric_limits<std::uint64_t>::max(), 12, r.totals, "v3"}, 9000),
      std::numeric_limits<std::uint64_t>::max());
}

ix::PhotoRow photo(std::uint8_t n, std::int64_t capture_ms, bool away) {
  ix::PhotoRow r;
  r.hash.bytes[0] = n;
  r.hash.bytes[31] = 0x5a;
  r.size = 100;
  r.media = 1;
  r.original_name = "p.jpg";
  r.capture_ms = capture_ms;
  r.capture_offset_min = 120;
  r.lat_e7 = away ? 488'566'000 : 481'372'000;
  r.lon_e7 = away ? 23'522'000 : 115'755'000;
  r.status = ix::photo_status::kHere;
  return r;
}

class PhoneAlbums : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    state = make();
    albums = std::make_shared<ff::EngineAlbums>(state->fetch_link());
  }
  void open() {
    auto lib = person_library();
    ASSERT_TRUE(lib.scan(qor_library::scan::Scope::all()));
    state->set_library(std::move(lib));
  }
  void add(const ix::PhotoRow& r) {
    ASSERT_TRUE(state->library()->with_index([&](ix::Index& i) { return i.upsert_photo(r); }));
  }
  std::shared_ptr<EngineState> state;
  std::shared_ptr<ff::EngineAlbums> albums;
};

TEST_F(PhoneAlbums, NothingBeforeTheLink) {
  open();
  add(photo(1, 1'688'169'600'000, false));
  EXPECT_EQ(albums->version(), 0u);
  auto listed = albums->albums();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().text, "the engine is not running");
  EXPECT_EQ(albums->album_photos("alb:x"), std::nullopt);
  EXPECT_TRUE(albums->albums_of(photo(1, 0, false).hash).empty());
  EXPECT_EQ(albums->globe(std::nullopt), std::nullopt);
  // The state gone after the link: the same.
  state->link_fetch();
  EXPECT_NE(albums->version(), 0u);
  state.reset();
  EXPECT_EQ(albums->version(), 0u);
  EXPECT_EQ(albums->albums().error().text, "the engine is not running");
}

// A Viewer whose first catalogue fill is awaited: its albums are still
// arriving, so phones are told to come back.
TEST_F(PhoneAlbums, AFillingViewerIsBusy) {
  auto lib = open_library();
  ASSERT_TRUE(lib.set_viewer(true));
  ASSERT_TRUE(lib.catalogue_first_fill());
  state->set_library(std::move(lib));
  state->link_fetch();
  auto listed = albums->albums();
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), qor_transfer::fetch::SourceError::busy(5000));
  EXPECT_EQ(albums->album_photos("alb:x"), std::nullopt);
  EXPECT_NE(albums->version(), 0u);
}

// Weeks at home in Munich around five days in Paris: one trip album.
TEST_F(PhoneAlbums, AlbumsPhotosAndTheGlobeOfARealLibrary) {
  open();
  state->link_fetch();
  constexpr std::int64_t kJuly1 = 1'688'169'600'000;
  constexpr std::int64_t kDay = 86'400'000;
  for (std::int64_t d = -20; d < 40; ++d)
    add(photo(static_cast<std::uint8_t>(d + 100), kJuly1 + d * kDay + 43'200'000,
              d >= 5 && d < 10));

  const auto v1 = albums->version();
  EXPECT_NE(v1, 0u);
  EXPECT_EQ(albums->version(), v1);
  auto listed = albums->albums();
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_FALSE(listed->empty());
  const auto set = state->albums_of(true);
  ASSERT_TRUE(set);
  const auto& first = (*set)->rows.front();
  EXPECT_EQ(listed->front().id, first.id);
  EXPECT_EQ(listed->front().count, first.photos.size());
  EXPECT_EQ(albums->album_photos(first.id), first.photos);
  EXPECT_EQ(albums->album_photos(first.id + "x"), std::nullopt);
  const Hash32 in_first = first.photos.front().first;
  const auto of = albums->albums_of(in_first);
  EXPECT_NE(std::find(of.begin(), of.end(), first.id), of.end());
  // Asked again with nothing changed: the same set, from the link.
  EXPECT_EQ(*state->albums_for_phones(), *state->albums_for_phones());

  const auto g = albums->globe(std::nullopt);
  ASSERT_TRUE(g);
  ASSERT_NE(g->value.as_text(), nullptr);
  EXPECT_EQ(*g->value.as_text(), *state->globe(std::nullopt)->body);
  EXPECT_EQ(g->version, albums->version());

  // The fetch service's source over the library asks these albums.
  const auto handler = ff::fetch_handler(state, *state->library());
  auto served = handler->source()->albums();
  ASSERT_TRUE(served);
  ASSERT_EQ(served->size(), listed->size());
  EXPECT_EQ(served->front().id, first.id);
  auto served_globe = handler->source()->globe(std::nullopt);
  ASSERT_TRUE(served_globe && *served_globe);
  EXPECT_EQ((*served_globe)->value, g->value);

  // One new photo here: a larger version.
  add(photo(200, kJuly1 + 45 * kDay, false));
  EXPECT_GT(albums->version(), v1);
}

}  // namespace
}  // namespace qor_state::testing
