// The kept plan over a real Viewer library: catalogue photos in the index,
// originals in person folders found by a scan, kept copies as hard links
// under "Albums" with their album link rows. The library's own kept-copy
// operations are reached through a small stand-in over that folder.

#include <string>
#include <vector>

#include "computer_plan_fixture.hpp"
#include "qor/roles/viewer_kept/plan.hpp"

namespace {

using namespace computer_test;
using namespace qor_roles::viewer_kept;
namespace ix = qor_library::index;

// The library's kept copies, over its index and folder.
class StandIn final : public KeptCopies {
 public:
  explicit StandIn(const Library& library) : library_(library) {}

  // Presence is read from the link rows, not from the disk, so a row without a file counts as a
  // copy. Several links of one photo in one album become one pair.
  Result<std::set<std::pair<std::string, Hash32>>> kept_copies_present() const override {
    auto links = kept_links();
    if (!links) return std::unexpected(links.error());
    std::set<std::pair<std::string, Hash32>> out;
    for (const auto& l : *links) out.emplace(l.album, l.hash);
    return out;
  }
  Result<std::optional<NameAndSize>> photo_name_and_size(const Hash32& hash) const override {
    auto row = library_.with_index([&](ix::Index& i) { return i.photo(hash); });
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return NameAndSize{(*row)->original_name, (*row)->size};
  }
  Result<std::uint64_t> fill_kept_from_here(const KeptWant& want) const override {
    // The injected error comes before any work, so a failing fill leaves neither files nor rows
    // behind.
    if (fail) return std::unexpected(IndexError::io("link", library_.folder(), *fail));
    auto original = library_.original_file(want.hash);
    if (!original) return std::unexpected(original.error());
    // Without an original here nothing can be placed; zero tells the planner to fetch the photo.
    if (!*original) return 0;
    std::uint64_t placed = 0;
    for (const auto& d : want.dests) {
      const std::string rel = "Albums/" + d.folder + "/" + want.name;
      std::filesystem::create_directories(library_.folder() / "Albums" / d.folder);
      // A destination that cannot be linked is passed over and not counted. The row is added after
      // the link exists, so it never names a file that was not made.
      if (!library_.safe_fs().hard_link(**original, library_.folder() / rel)) continue;
      auto r = library_.with_index([&](ix::Index& i) {
        return i.insert_album_link({d.album, want.hash, rel});
      });
      if (!r) return std::unexpected(r.error());
      ++placed;
    }
    return placed;
  }
  Result<std::vector<ix::AlbumLinkRow>> kept_links() const override {
    return library_.with_index([](ix::Index& i) { return i.album_links(); });
  }
  Result<std::optional<std::filesystem::path>> original_file(const Hash32& hash) const override {
    return library_.original_file(hash);
  }

  // When set, each fill fails with this system error; tests assign it between two plans.
  std::optional<std::error_code> fail;

 private:
  Library library_;
};

// Sets up one photo with an original on this computer and six known from the catalogue alone, and
// leaves picture 3 unknown to both.
class KeptPlanTest : public MirrorLibraryTest {
 protected:
  KeptPlanTest() { role = "viewer"; }

  void SetUp() override {
    MirrorLibraryTest::SetUp();
    // The file has to be there before the scan, which is what makes picture 4 an original here
    // under the name four.jpg.
    put("Mum/four.jpg", picture(4));
    open();
    scan();
    // Catalogue photos held by the Photo home.
    for (std::uint32_t seed : {1, 2, 5, 6, 7, 8}) {
      ix::PhotoRow row;
      row.hash = hash_of_picture(seed);
      // Sizes follow the seed, so a byte total shows which photos went into it: 7000 can be 2000 +
      // 5000.
      row.size = 1000 * seed;
      row.original_name = "IMG_" + std::to_string(seed) + ".jpg";
      row.status = ix::photo_status::kElsewhere;
      ASSERT_TRUE(lib->with_index([&](ix::Index& i) { return i.upsert_photo(row); }));
    }
    // Built last because it needs the library that open() made.
    stand_in.emplace(*lib);
  }

  // Adds a link row without creating a file, which is enough for the planner to see a copy.
  void link(const std::string& album, std::uint32_t seed, const std::string& rel) {
    ASSERT_TRUE(lib->with_index([&](ix::Index& i) {
      return i.insert_album_link({album, hash_of_picture(seed), rel});
    }));
  }

  std::optional<StandIn> stand_in;
};

TEST_F(KeptPlanTest, WantsWhatIsNeitherPresentNorFilledHere) {
  link("X", 1, "Albums/X/IMG_1.jpg");
  // Picture 1 is linked already, 2 is wanted by both albums and twice by Y, 3 has no catalogue
  // entry, 4 can be filled here and 5 is wanted by Y alone.
  const std::vector<AlbumWish> wishes = {
      {"X", "X", {hash_of_picture(1), hash_of_picture(2), hash_of_picture(3), hash_of_picture(4)}},
      {"Y", "Y trip", {hash_of_picture(2), hash_of_picture(5), hash_of_picture(2)}},
  };
  auto plan = plan_kept(*stand_in, wishes);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->present, 1u);
  EXPECT_EQ(plan->missing, 1u);
  EXPECT_EQ(plan->filled_here, 1u);
  // Picture 2 appears once with both destinations in wish order, and its repeat in Y adds no third
  // one.
  EXPECT_EQ(plan->wants, (std::vector<KeptWant>{
                             {hash_of_picture(2), "IMG_2.jpg", 2000, {{"X", "X"}, {"Y", "Y trip"}}},
                             {hash_of_picture(5), "IMG_5.jpg", 5000, {{"Y", "Y trip"}}}}));
  EXPECT_EQ(plan->fetch_bytes, 7000u);
  // The contents are read through the new name to show that a usable file was placed, not just a
  // row.
  EXPECT_EQ(qor_testkit::read_file(library / "Albums/X/four.jpg"), picture(4));

  // Planned again, the filled copy counts as present.
  auto again = plan_kept(*stand_in, wishes);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->present, 2u);
  EXPECT_EQ(again->filled_here, 0u);
}

TEST_F(KeptPlanTest, AFullDiskLeavesThePhotoToTheFetchOtherFailuresAreReturned) {
  const std::vector<AlbumWish> wishes = {{"X", "X", {hash_of_picture(4)}}};
  // This system error comes out of the index error as disk_full, the one code the planner lets
  // pass.
  stand_in->fail = std::make_error_code(std::errc::no_space_on_device);
  auto plan = plan_kept(*stand_in, wishes);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  EXPECT_EQ(plan->filled_here, 0u);
  ASSERT_EQ(plan->wants.size(), 1u);
  EXPECT_EQ(plan->wants[0].hash, hash_of_picture(4));
  // The scanned size is used here, as picture 4 was never given a made-up catalogue row.
  EXPECT_EQ(plan->fetch_bytes, picture(4).size());

  // The same wish with another cause now ends the whole plan, so the caller gets an error and no
  // partial list.
  stand_in->fail = std::make_error_code(std::errc::permission_denied);
  auto failed = plan_kept(*stand_in, wishes);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), "io_error");
}

TEST_F(KeptPlanTest, UnwantedCopiesSpareOriginalsHereAndAlbumsNoWishNames) {
  link("W", 8, "Albums/W/IMG_8.jpg");
  link("X", 1, "Albums/X/IMG_1.jpg");
  link("X", 6, "Albums/X/IMG_6.jpg");
  link("Z", 4, "Albums/Z/four.jpg");
  link("Z", 7, "Albums/Z/IMG_7.jpg");
  Kept kept;
  // Z is left out of the kept list on purpose, although a wish below names it.
  kept.keep_albums(std::vector<std::string>{"W", "X"});
  const std::vector<AlbumWish> wishes = {{"X", "X", {hash_of_picture(1)}},
                                         {"Z", "Z", {hash_of_picture(7)}}};
  auto unwanted = unwanted_copies(*stand_in, kept, wishes);
  ASSERT_TRUE(unwanted.has_value()) << unwanted.error().message();
  // W keeps its copy because no wish names it, and picture 1 is still wanted. Picture 4 in Z is
  // spared by its original here, while 7 goes even though Z's wish lists it, since Z is not kept.
  // The order is that of the links.
  EXPECT_EQ(*unwanted, (std::vector<std::pair<std::string, Hash32>>{{"X", hash_of_picture(6)},
                                                                    {"Z", hash_of_picture(7)}}));
}

TEST_F(KeptPlanTest, TheRemovalGuardLivesInTheCacheFolder) {
  const auto guard = removal_guard(*lib);
  EXPECT_EQ(guard.path(), paths.cache / "viewer.guard.json");
  auto verdict = guard.check(clock->wall_ms(), 600, 1000, {"Albums/X/a.jpg"});
  ASSERT_TRUE(verdict.has_value());
  EXPECT_FALSE(verdict->proceed());
  // The check that did not proceed has to leave its state on disk, at the path the guard reports.
  EXPECT_TRUE(fs::exists(paths.cache / "viewer.guard.json"));
}

}  // namespace
