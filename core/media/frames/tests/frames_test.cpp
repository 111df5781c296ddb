/*
 * Checks the parts of frame picking that need no decoder: the list of times, the drive key of a
 * path, the brightness test, the search for a bright frame and the RGBX conversion. Most tests
 * walk a table of cases, and small flat pictures with known channel values stand for decoded
 * frames.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qor/media/frames/drive_key.hpp"
#include "qor/media/frames/frames.hpp"

namespace qor_media::frames {
namespace {

TEST(FrameTimes, FromATenthOfTheDurationOneASecondBeforeTheEnd) {
  struct Case {
    bool known;
    double duration;
    std::vector<double> times;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A tenth of 60 s is 6, so the cap of 5 s applies; at 20 s the tenth, 2, is used. Unknown,
  // non-finite, zero and negative durations all give the single time 0.
  const Case cases[] = {
      {true, 60, {5, 6, 7, 8}},
      {true, 20, {2, 3, 4, 5}},
      {true, 3, {0.3, 1.3, 2.3}},
      {true, 0.5, {0.05}},
      {true, 2.2, {0.22, 1.22}},  // 2.22 is not before 2.1
      {true, 3.4, {0.34, 1.34, 2.34}},
      {true, 1e9, {5, 6, 7, 8}},
      {true, 0.05, {0.005}},  // the first moment is kept even this close to the end
      {false, 60, {0}},
      {true, std::nan(""), {0}},
      {true, inf, {0}},
      {true, -inf, {0}},
      {true, 0, {0}},
      {true, -3, {0}},
  };
  for (const auto& c : cases) {
    const auto got = frame_times_seconds(c.known, c.duration);
    ASSERT_EQ(got.size(), c.times.size()) << c.duration;
    // Sums such as 0.3 + 1 are not exact in binary, hence a tolerance and not equality.
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_NEAR(got[i], c.times[i], 1e-9) << c.duration;
  }
}

TEST(DriveKey, VolumesByTheirMountFoldersAndEverythingElseOnTheSystemDrive) {
  // Keys are lower-cased, also beyond ASCII, so two spellings of one mount folder count as one
  // drive. A mount root with no drive name below it falls back to "/", a relative or empty path
  // gives an empty key, and each byte that is not valid UTF-8 becomes U+FFFD.
  const std::pair<const char*, const char*> cases[] = {
      {"/Volumes/Card/DCIM/a.mov", "/volumes/card"},
      {"/volumes/card/b.mp4", "/volumes/card"},
      {"/Users/x/Movies/c.mov", "/"},
      {"/Volumes", "/"},
      {"/Volumes/", "/"},
      {"relative/clip.mp4", ""},
      {"", ""},
      {"/media/u/CARD/x.mp4", "/media/u/card"},
      {"/media/u", "/"},
      {"/run/media/u/CARD/x", "/run/media/u/card"},
      {"/run/media/u", "/"},
      {"/run/user/1000/x.mp4", "/"},
      {"/mnt/Backup/videos/y.mkv", "/mnt/backup"},
      {"/net/Server/share/z.mov", "/net/server"},
      {"/MNT/Disk/a.mp4", "/mnt/disk"},
      {"//mnt/./disk/a.mp4", "/mnt/disk"},
      {"/home/u/Ünï/a.mp4", "/"},
      {"/media/u/ÄRGER/x.mp4", "/media/u/ärger"},
      {"/media/u/\xff\xfe/x.mp4", "/media/u/\xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(drive_key(path), key) << path;
}

Rgb flat(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  return Rgb{std::vector<std::uint8_t>(std::size_t{w} * h * 3, value), w, h};
}

TEST(Brightness, MeanOfEveryNinetySeventhPixelAboveEleven) {
  // The mean must be above 11, not equal to it: 11 is dark and 12 is bright.
  EXPECT_FALSE(bright_enough(flat(100, 100, 11)));
  EXPECT_TRUE(bright_enough(flat(100, 100, 12)));
  // No pixels means no samples, which counts as dark and avoids a division by zero.
  EXPECT_FALSE(bright_enough(flat(0, 0, 200)));
  // Only sampled pixels count: bright pixels between samples change nothing.
  Rgb striped = flat(97, 4, 0);
  // Index 0, 97, 194 and 291 are the sampled ones and stay black, so the mean is 0.
  for (std::size_t i = 0; i < 97 * 4; ++i) {
    if (i % 97 != 0) striped.pixels[i * 3] = 255;
  }
  EXPECT_FALSE(bright_enough(striped));
  // Samples at 0, 97, 194, 291: one white sample gives a mean of 63.
  Rgb one = flat(97, 4, 0);
  std::fill_n(one.pixels.begin() + 194 * 3, 3, 255);
  EXPECT_TRUE(bright_enough(one));
  // Integer mean: 3 samples summing to 107 channel values is 11, dark.
  Rgb edge = flat(97, 3, 0);
  edge.pixels[0] = 107;
  EXPECT_FALSE(bright_enough(edge));
  // 108 over 9 channel values is 12, the smallest integer mean that passes.
  edge.pixels[1] = 1;
  EXPECT_TRUE(bright_enough(edge));
}

TEST(PickFrame, FirstBrightFrameElseTheFirstFrameAndAFailureEndsTheSearch) {
  struct Case {
    const char* what;
    std::vector<int> answers;  // brightness per grab; -1 NoDecoder, -2 Failed
    int expected;              // brightness of the frame given; -1/-2 the error
    std::size_t grabs;
  };
  const Case cases[] = {
      {"second is bright", {0, 200, 100}, 200, 2},
      {"all dark gives the first", {5, 3, 1, 2}, 5, 4},
      {"first grab fails", {-1, 200}, -1, 1},
      {"later failure keeps the dark first", {4, -2, 200}, 4, 2},
      {"first bright at once", {50}, 50, 1},
  };
  for (const auto& c : cases) {
    // The times are placeholders: the grab below ignores them and answers in order, so just their
    // number matters.
    std::vector<double> times(c.answers.size());
    std::size_t grabs = 0;
    auto got = pick_frame(times, [&](double) -> std::expected<Rgb, FrameError> {
      const int a = c.answers[grabs++];
      if (a == -1) return std::unexpected(FrameError::NoDecoder);
      if (a == -2) return std::unexpected(FrameError::Failed);
      return flat(10, 10, std::uint8_t(a));
    });
    // The count shows that the search stopped where it should: after a bright frame or a failure,
    // no further grab is made.
    EXPECT_EQ(grabs, c.grabs) << c.what;
    if (c.expected >= 0) {
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(got->pixels[0], c.expected) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.expected == -1 ? FrameError::NoDecoder : FrameError::Failed)
          << c.what;
    }
  }
}

TEST(RgbFromRgbx, DropsTheFourthByteRowByRow) {
  // 2 × 2 with a stride of 12: 4 unused bytes at the end of each row, none
  // needed after the last row.
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 99, 4, 5,  6,  99, 0,  0,
                                           0, 0, 7, 8,  9, 99, 10, 11, 12, 99};
  // Bytes needed: one full stride of 12 plus 8 for the last row, 20 in all, exactly what the
  // vector holds.
  auto rgb = rgb_from_rgbx(bytes, 2, 2, 12);
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->width, 2u);
  EXPECT_EQ(rgb->height, 2u);
  EXPECT_EQ(rgb->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

  EXPECT_FALSE(rgb_from_rgbx(bytes, 0, 2, 12));
  EXPECT_FALSE(rgb_from_rgbx(bytes, 2, 0, 12));
  EXPECT_FALSE(rgb_from_rgbx(bytes, 2, 2, 7));   // stride below width × 4
  EXPECT_FALSE(rgb_from_rgbx(bytes, 2, 3, 12));  // a row past the end
  // One byte short of the 20 needed, so the last pixel would be cut.
  EXPECT_FALSE(rgb_from_rgbx({bytes.data(), 19}, 2, 2, 12));
  // 2^62 × 4 would wrap to 0 bytes per row; the bound on width refuses it before the stride is
  // compared.
  EXPECT_FALSE(rgb_from_rgbx(bytes, std::uint64_t{1} << 62, 1, ~std::uint64_t{0}));
  // The stride is wide enough here; it is the product of rows and stride that does not fit in 64
  // bits.
  EXPECT_FALSE(
      rgb_from_rgbx(bytes, 2, ~std::uint64_t{0}, std::uint64_t{1} << 40));  // size overflow
}

}  // namespace
}  // namespace qor_media::frames
