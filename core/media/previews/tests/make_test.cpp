/*
 * Checks the making of the large and small previews from pixels and from JPEG files, and their
 * writing to disk. Results are decoded again to read their true size, or compared byte for byte
 * where two routes must agree. The tests on raw pixels need no outside tools; those in the fixture
 * do. In each result the 1600 preview comes first and the 320 one second.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "qor/clock/clock.hpp"
#include "qor/media/previews/make.hpp"
#include "qor/media/previews/resample.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::previews {
namespace {

using test::size_of;
using Size = std::pair<std::uint32_t, std::uint32_t>;

Rgb picture(std::uint32_t w, std::uint32_t h) {
  return test::as_rgb(qor_testkit::test_photo(w, h));
}

// The long edge shrinks to the target and the short edge rounds up: 3001 × 1600 / 4001 is just
// over 1200, giving 1201. Rounding up also keeps 5000 × 1 from losing its only row. Orientations
// 5, 6 and 8 swap the edges, and a 200 × 100 source is not enlarged for either preview.
TEST(PreviewsFromRgb, SizesFollowTheCeilRuleAndTheOrientation) {
  struct Case {
    std::uint32_t w, h, orientation;
    Size large, small;
  };
  const Case cases[] = {
      {4000, 3000, 1, {1600, 1200}, {320, 240}}, {4000, 3000, 6, {1200, 1600}, {240, 320}},
      {4001, 3001, 1, {1600, 1201}, {320, 241}}, {1000, 800, 1, {1000, 800}, {320, 256}},
      {5000, 1, 1, {1600, 1}, {320, 1}},         {1, 5000, 8, {1600, 1}, {320, 1}},
      {200, 100, 5, {100, 200}, {100, 200}},
  };
  for (const auto& c : cases) {
    const auto got = previews_from_rgb(picture(c.w, c.h), c.orientation);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 2u);
    // The size field names the preview slot, not the picture's real edge: a 1000 × 800 source
    // still yields one marked 1600.
    EXPECT_EQ((*got)[0].size, 1600u);
    EXPECT_EQ((*got)[1].size, 320u);
    EXPECT_EQ(size_of((*got)[0].jpeg), c.large) << c.w << " x " << c.h << " @" << c.orientation;
    EXPECT_EQ(size_of((*got)[1].jpeg), c.small) << c.w << " x " << c.h << " @" << c.orientation;
  }
}

TEST(PreviewsFromRgb, UnknownOrientationsLeaveThePixelsAndBadPicturesFail) {
  const Rgb p = picture(300, 200);
  const auto one = previews_from_rgb(p, 1);
  ASSERT_TRUE(one);
  // 0 and 9 lie just outside the EXIF range of 1 to 8 and must act exactly like 1, down to the
  // encoded bytes.
  for (std::uint32_t o : {0u, 9u}) {
    const auto got = previews_from_rgb(p, o);
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0].jpeg, (*one)[0].jpeg) << o;
    EXPECT_EQ((*got)[1].jpeg, (*one)[1].jpeg) << o;
  }
  // The small preview is made from the upright large one, not the source.
  const auto turned = previews_from_rgb(p, 6);
  ASSERT_TRUE(turned);
  const Rgb small_turned = test::full((*turned)[1].jpeg);
  const Rgb small_then_turned = orient(test::full((*one)[1].jpeg), 6);
  // Compared by likeness, not by bytes: one picture was turned before JPEG coding and the other
  // after it, so their losses differ.
  EXPECT_GT(qor_testkit::psnr(test::as_picture(small_turned), test::as_picture(small_then_turned)),
            30.0);

  // An empty picture, a buffer of 299 bytes where 10 × 10 needs 300, and a height of zero despite
  // 30 bytes of data.
  for (const Rgb& bad : {Rgb{{}, 0, 0}, Rgb{std::vector<std::uint8_t>(10 * 10 * 3 - 1), 10, 10},
                         Rgb{std::vector<std::uint8_t>(30), 10, 0}}) {
    const auto got = previews_from_rgb(bad, 1);
    ASSERT_FALSE(got) << bad.width << " x " << bad.height;
    ASSERT_NE(got.error().get_if<IndexError::Invalid>(), nullptr);
    EXPECT_EQ(got.error().get_if<IndexError::Invalid>()->text, "preview size");
  }
}

// Its tests use files from cjpeg and are skipped when the reference tools are absent.
class MakeFromFiles : public ::testing::Test {
 protected:
  void SetUp() override { QOR_NEED_REFERENCE_TOOLS(); }
  qor_testkit::TempDir tmp_{"qor-previews"};
};

TEST_F(MakeFromFiles, PhotoToLargeAndSmallWithTheLookedUpOrientation) {
  const auto photo = test::cjpeg(tmp_.path(), "photo.jpg", qor_testkit::test_photo(4000, 3000), 85);
  const auto sizes = [](const auto& previews) {
    return std::pair{size_of((*previews)[0].jpeg), size_of((*previews)[1].jpeg)};
  };
  const auto given = make_from_jpeg(photo, 6);
  ASSERT_TRUE(given) << given.error().message();
  EXPECT_EQ(sizes(given), (std::pair{Size{1200, 1600}, Size{240, 320}}));

  // Counts the calls, to show that the lookup runs only when the caller passes 0 for the
  // orientation.
  int lookups = 0;
  const OrientationLookup six =
      [&](const std::filesystem::path& p) -> std::optional<std::uint32_t> {
    ++lookups;
    EXPECT_EQ(p, photo);
    return 6;
  };
  const auto looked_up = make_from_jpeg(photo, 0, six);
  ASSERT_TRUE(looked_up);
  // Looking up 6 must give the same bytes as passing 6.
  EXPECT_EQ((*looked_up)[0].jpeg, (*given)[0].jpeg);
  EXPECT_EQ(make_from_jpeg(photo, 1, six).has_value(), true);
  EXPECT_EQ(lookups, 1) << "a known orientation is not looked up";

  const OrientationLookup none = [](const std::filesystem::path&) { return std::nullopt; };
  // A lookup that finds nothing and no lookup at all both leave the picture as stored. The cjpeg
  // file has no orientation tag to find.
  for (const auto& made : {make_from_jpeg(photo, 0, none), make_from_jpeg(photo, 0)}) {
    ASSERT_TRUE(made);
    EXPECT_EQ(sizes(made), (std::pair{Size{1600, 1200}, Size{320, 240}}));
  }
}

TEST_F(MakeFromFiles, SmallFromLargeAndWritingPreviews) {
  const auto made = previews_from_rgb(picture(1600, 1200), 1);
  ASSERT_TRUE(made);
  auto fs = qor_files::SafeFs::make(qor_clock::SystemClock::shared());
  const auto folder = tmp_.path() / "previews";
  const auto hash = *Hash32::from_str(std::string(64, 'e'));
  const auto written = write_preview(fs, folder, hash, 1600, (*made)[0].jpeg);
  ASSERT_TRUE(written) << written.error().message();
  // A successful write returns the number of bytes written.
  EXPECT_EQ(*written, (*made)[0].jpeg.size());
  const auto path = preview_path(folder, hash, 1600);
  EXPECT_EQ(test::read_bytes(path), (*made)[0].jpeg);
  EXPECT_TRUE(is_whole_jpeg(path));

  // Reads the large preview back from disk, so the small one can be made without the original
  // photo.
  const auto small = make_small_from_large(path);
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(size_of(*small), (Size{320, 240}));
  // Replacing an existing preview.
  ASSERT_TRUE(write_preview(fs, folder, hash, 1600, *small));
  EXPECT_EQ(test::read_bytes(path), *small);
  // One entry in the hash's subfolder means that the second write replaced the first and left no
  // temporary file behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
}

// Two thirds of a file still has a valid header and many rows, but neither route may turn that
// into a partial preview. The decoder's "JPEG: " message reaches the caller unchanged.
TEST_F(MakeFromFiles, DamagedPhotosFailWithoutPreviews) {
  const auto good =
      test::read_bytes(test::cjpeg(tmp_.path(), "p.jpg", qor_testkit::test_photo(800, 600), 85));
  const auto truncated = tmp_.path() / "truncated.jpg";
  test::write_bytes(truncated,
                    {good.begin(), good.begin() + static_cast<long>(good.size() * 2 / 3)});
  const auto got = make_from_jpeg(truncated, 1);
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().get_if<IndexError::Invalid>(), nullptr);
  EXPECT_TRUE(got.error().get_if<IndexError::Invalid>()->text.starts_with("JPEG: "));
  EXPECT_FALSE(make_small_from_large(truncated));
}

}  // namespace
}  // namespace qor_media::previews
