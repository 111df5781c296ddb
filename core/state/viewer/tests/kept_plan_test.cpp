// The kept round's plan and kept albums following a new album ID, over a
// real Viewer library: catalogue rows, kept copies as files under "Albums"
// with their album link rows, and viewer.json; a fixed album list.

#include "qor/state/viewer/kept_plan.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qor/roles/viewer_kept/kept.hpp"
#include "viewer_fixture.hpp"

namespace viewer_kept_plan_test {
namespace {

namespace vw = qor_state::viewer;
namespace ix = qor_library::index;
using library_test::photo_row;
using library_test::reads::hash_of;
using qor_record::ids::Hash32;
using qor_roles::viewer_kept::Kept;
using qor_state::AlbumRow;
using qor_state::AlbumSet;
using qor_state::SharedSet;
using viewer_fixture::error_of;

// The false beside each hash is the flag that the plan reads as "estimated" and ignores.
AlbumRow row(std::string id, std::string name, std::int64_t start_ms, std::vector<Hash32> photos) {
  AlbumRow r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.start_ms = start_ms;
  for (const auto& h : photos) r.photos.emplace_back(h, false);
  return r;
}

// Each test sets the album list with use() and the kept ids with keep(), then asks for a plan or a
// follow. The library, the engine state and the Viewer home are real.
class KeptPlanTest : public viewer_fixture::ViewerHomeTest {
 protected:
  void SetUp() override {
    ViewerHomeTest::SetUp();
    // Four catalogue photos, hash_of(1) to hash_of(4), one millisecond apart, none of them marked
    // as present here.
    for (std::uint8_t i = 1; i <= 4; ++i)
      add_photo(photo_row(hash_of(i), 1'700'000'000'000 + i, ix::photo_status::kElsewhere));
    state = viewer();
    auto h = vw::viewer_home(*state);
    ASSERT_TRUE(h.has_value()) << error_of(h.error());
    home = std::move(*h);
  }

  // Replaces the whole set instead of editing it, so a set already handed out stays as it was.
  void use(std::vector<AlbumRow> rows, qor_album::rows::MovedIds moved = {},
           bool arriving = false) {
    auto s = std::make_shared<AlbumSet>();
    s->rows = std::move(rows);
    s->moved = std::move(moved);
    s->arriving = arriving;
    set = std::move(s);
  }
  vw::AlbumsOf albums() const {
    // Reads the member at call time, so a later use() shows through a source made earlier.
    return [this]() -> std::expected<SharedSet, qor_api::errors::ApiError> { return set; };
  }
  void keep(std::set<std::string> albums) {
    Kept k;
    k.albums = std::move(albums);
    ASSERT_TRUE(k.save(*lib).has_value());
  }
  // A kept copy of the photo in the album's folder, with its link row.
  void copy(const std::string& album, const std::string& folder, const Hash32& hash) {
    // The first eight characters of the hash name the file, which keeps copies in one folder
    // apart. The file, its row and its link must agree on this path.
    const std::string rel = "Albums/" + folder + "/" + hash.text().substr(0, 8) + ".jpg";
    put_file(lib->folder() / rel);
    add_file(hash, rel, ix::file_state::kPresent, ix::file_area::kAlbums);
    write([&](ix::Index& tx) { return tx.insert_album_link({album, hash, rel}); });
  }
  std::expected<std::uint64_t, qor_api::errors::ApiError> follow() {
    // Dereferences the set, so use() has to run first.
    return vw::viewer_follow_moved(*home, *set);
  }

  SharedSet set;
  std::shared_ptr<qor_state::EngineState> state;
  std::optional<vw::ViewerHome> home;
};

// An album in the list is not enough: with no kept id and no link row, the plan ends before the
// list is read.
TEST_F(KeptPlanTest, nothing_kept_and_no_copies_is_no_plan) {
  use({row("alb:a", "Beach", 1, {hash_of(1)})});
  auto plan = vw::viewer_kept_plan_with(*home, albums());
  ASSERT_TRUE(plan.has_value()) << error_of(plan.error());
  EXPECT_FALSE(plan->has_value());
}

TEST_F(KeptPlanTest, kept_albums_get_their_folders_and_the_copies_of_others_are_unwanted) {
  // Two albums named alike: the earlier one keeps the plain name. A kept
  // album whose copies already lie in a folder keeps that folder.
  use({row("alb:a", "Beach", 100, {hash_of(1), hash_of(2)}),
       row("alb:b", "Beach", 200, {hash_of(3)}), row("alb:c", "Hills", 300, {hash_of(4)})});
  // "alb:gone" has no row and must drop out of the plan without failing it.
  keep({"alb:b", "alb:c", "alb:gone"});
  copy("alb:c", "Old hills", hash_of(4));
  // "alb:x" is neither kept nor listed, so its copy is left over.
  copy("alb:x", "Dropped", hash_of(1));

  auto got = vw::viewer_kept_plan_with(*home, albums());
  ASSERT_TRUE(got.has_value()) << error_of(got.error());
  ASSERT_TRUE(got->has_value());
  const auto& plan = (*got)->plan;
  // Only hash 3 is wanted. "alb:a" is not kept, yet it still takes the plain name "Beach" and
  // pushes "alb:b" to "Beach (2)".
  ASSERT_EQ(plan.wants.size(), 1u);
  EXPECT_EQ(plan.wants[0].hash, hash_of(3));
  EXPECT_EQ(plan.wants[0].dests,
            (std::vector<qor_roles::viewer_kept::KeptDest>{{"alb:b", "Beach (2)"}}));
  // Hash 4 already lies in "Old hills", so it counts as present and is not fetched into "Hills".
  EXPECT_EQ(plan.present, 1u);
  // Hash 1 is also in the listed album "alb:a", but that album is not kept and does not save the
  // copy.
  EXPECT_EQ((*got)->unwanted, (std::vector<std::pair<std::string, Hash32>>{{"alb:x", hash_of(1)}}));
}

// Runs one follow per case and compares the number completed, the kept ids and the follows still
// open. The split case matters most: of hashes 1 and 3 only 1 is in the new album, so the new id
// is kept and the old one stays for hash 3.
TEST_F(KeptPlanTest, a_kept_album_follows_its_new_id_only_when_its_copies_go_with_it) {
  struct Case {
    std::string name;
    std::vector<Hash32> old_copies;
    std::vector<AlbumRow> rows;
    std::uint64_t completed;
    std::set<std::string> kept_after;
    std::map<std::string, std::string> follows_after;
  };
  const qor_album::rows::MovedIds moved{{"alb:old", "alb:new"}};
  const std::vector<Case> cases = {
      {"copies inside the new album are handed over",
       {hash_of(1)},
       {row("alb:new", "Beach", 1, {hash_of(1), hash_of(2)})},
       1,
       {"alb:new"},
       {}},
      {"no copies yet", {}, {row("alb:new", "Beach", 1, {hash_of(1)})}, 1, {"alb:new"}, {}},
      {"copies all outside the new album",
       {hash_of(3)},
       {row("alb:new", "Beach", 1, {hash_of(1)})},
       0,
       {"alb:old"},
       {}},
      {"one copy stays behind: the old id stays for it",
       {hash_of(1), hash_of(3)},
       {row("alb:new", "Beach", 1, {hash_of(1)})},
       1,
       {"alb:new", "alb:old"},
       {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's copies in a folder of their own.
    const std::string folder = "Old " + std::to_string(++n);
    // The cases share one library, so links from the case before must go or they would count as
    // copies of "alb:old".
    write([](ix::Index& tx) -> qor_library::core::Result<void> {
      auto links = tx.album_links();
      if (!links) return std::unexpected(links.error());
      for (const auto& l : *links)
        if (auto d = tx.delete_album_link(l.album, l.hash); !d) return d;
      return {};
    });
    // Saves a fresh list, which also drops any follow an earlier case left open.
    keep({"alb:old"});
    for (const auto& h : c.old_copies) copy("alb:old", folder, h);
    use(c.rows, moved);
    auto got = follow();
    ASSERT_TRUE(got.has_value()) << error_of(got.error());
    EXPECT_EQ(*got, c.completed);
    const auto kept = Kept::load(*lib).value();
    EXPECT_EQ(kept.albums, c.kept_after);
    EXPECT_EQ(kept.follow, c.follows_after);
  }
}

// The same rows are used twice, first as a provisional list and then as a settled one. Both
// follows complete nothing, but only the second may change the file.
TEST_F(KeptPlanTest, an_old_id_listed_again_stops_the_follow_and_a_provisional_list_follows_none) {
  Kept k;
  k.albums = {"alb:new", "alb:old"};
  k.follow = {{"alb:old", "alb:new"}};
  ASSERT_TRUE(k.save(*lib).has_value());

  use({row("alb:new", "Beach", 1, {hash_of(1)}), row("alb:old", "Beach", 1, {hash_of(2)})}, {},
      true);
  EXPECT_EQ(follow().value(), 0u);
  // Compares the whole kept list: while photos arrive, even the outdated follow must stay.
  EXPECT_EQ(Kept::load(*lib).value(), k);

  use({row("alb:new", "Beach", 1, {hash_of(1)}), row("alb:old", "Beach", 1, {hash_of(2)})});
  EXPECT_EQ(follow().value(), 0u);
  const auto kept = Kept::load(*lib).value();
  EXPECT_EQ(kept.albums, (std::set<std::string>{"alb:new", "alb:old"}));
  // Both ids now name albums of their own, so the link between them goes and both remain kept.
  EXPECT_TRUE(kept.follow.empty());
}

}  // namespace
}  // namespace viewer_kept_plan_test
