// The kept photos a Viewer's round fetches and its cut of the cache of
// opened originals, on a real Viewer library with a Photo home beside it.

#include <gtest/gtest.h>

#include <vector>

#include "on_demand_fixture.hpp"
#include "qor/roles/viewer/kept_cache.hpp"
#include "qor/roles/viewer_kept/kept.hpp"

namespace kept_cache_test {
namespace {

using namespace qor_roles::viewer;
using qor_roles::viewer_kept::Kept;

class KeptCacheTest : public viewer_test::OnDemandFetchTest {
 protected:
  void keep(const std::vector<Hash32>& photos) {
    // Starts from an empty list, so a second call does not carry over the photos of the first.
    Kept kept_list;
    kept_list.keep_photos(photos);
    ASSERT_TRUE(kept_list.save(*lib).has_value());
    // Keeps the fixture's own set equal to the saved list. A failed save leaves this function
    // before the set is changed.
    kept = {photos.begin(), photos.end()};
  }
};

TEST_F(KeptCacheTest, KeptPhotosWithoutAnOriginalHereAreFetchedAtMostFiftyARound) {
  const Hash32 cached = home_photo("cached here");
  const Hash32 missing = home_photo("only on the Photo home");
  const Hash32 own = home_photo("a file of this library");
  fs::create_directories(library / "Anna");
  qor_testkit::write_file(library / "Anna/own.jpg", "a file of this library");
  add_file(own, "Anna/own.jpg");
  // Fetching puts the original in the cache, so of the three kept photos one is cached, one is a
  // library file and only `missing` has no original here.
  ASSERT_TRUE(run(fetch_original(handles(), cached)).has_value());
  keep({cached, missing, own});
  EXPECT_EQ(kept_without_original(*lib), std::vector<Hash32>{missing});

  std::vector<Hash32> many;
  // Ten more than one round takes, so the limit has to show.
  for (std::uint8_t i = 0; i < 60; ++i) many.push_back(hash_of(i));
  keep(many);
  const auto first = kept_without_original(*lib);
  ASSERT_EQ(first.size(), kKeptPerRound);
  // The picks come in hash order starting from the smallest kept hash, so the choice is the same
  // for the same list.
  EXPECT_TRUE(std::is_sorted(first.begin(), first.end()));
  EXPECT_EQ(first.front(), *kept_photo_hashes(*lib).begin());
}

TEST_F(KeptCacheTest, AKeptListThatCannotBeReadKeepsNothing) {
  home_photo("only on the Photo home");
  // Broken JSON must give an empty list, not an error, and so nothing to fetch.
  qor_testkit::write_file(lib->paths().root / "viewer.json", "{not json");
  EXPECT_TRUE(kept_photo_hashes(*lib).empty());
  EXPECT_TRUE(kept_without_original(*lib).empty());
}

TEST_F(KeptCacheTest, TheCacheIsCutToTheFamilysLimitSparingKeptPhotos) {
  const Hash32 a = home_photo("kept original");
  const Hash32 b = home_photo("opened original");
  ASSERT_TRUE(run(fetch_original(handles(), a)).has_value());
  ASSERT_TRUE(run(fetch_original(handles(), b)).has_value());
  keep({a});
  // Within its limit nothing goes.
  const auto none = cut_cache_to_limit(*lib);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->files, 0U);
  // A limit of 0: all but the kept photo.
  reopen_viewer(nullptr, 0.0);
  const auto cut = cut_cache_to_limit(*lib);
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->files, 1U);
  // The bytes counted are those of the removed file alone, 15 here; the spared one adds nothing.
  EXPECT_EQ(cut->bytes, std::string("opened original").size());
  EXPECT_TRUE(fs::exists(lib->cache_path(a, "IMG_0001.JPG")));
  EXPECT_FALSE(fs::exists(lib->cache_path(b, "IMG_0001.JPG")));
}

}  // namespace
}  // namespace kept_cache_test
