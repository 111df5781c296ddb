// Previews checked against Pillow: orientation by EXIF (exif_transpose) and
// area shrinking (its BOX filter) on files tagged by exiftool.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "fixtures.hpp"
#include "qor/media/previews/make.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::previews {
namespace {

namespace fs = std::filesystem;

// Gives each test a temporary folder and a way to have Pillow produce the expected picture,
// independently of our decoding, turning and shrinking.
class AgainstPillow : public ::testing::Test {
 protected:
  void SetUp() override { QOR_NEED_REFERENCE_TOOLS(); }

  // Pillow's upright picture of the file shrunk with BOX to each size
  // given; its upright size goes to `upright_size_`.
  std::vector<qor_testkit::Picture> pillow_upright(const fs::path& jpeg,
                                                   const std::vector<Rgb>& sizes) {
    // Three arguments per size: width, height and quoted output path. The script walks them in
    // steps of three after the JPEG's own path.
    std::string args;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      args += " " + std::to_string(sizes[i].width) + " " + std::to_string(sizes[i].height) + " '" +
              (tmp_.path() / ("pillow" + std::to_string(i) + ".ppm")).string() + "'";
    }
    const auto r = qor_testkit::run_command(
        "/usr/bin/python3 -c 'import sys; from PIL import Image, ImageOps; "
        "im = ImageOps.exif_transpose(Image.open(sys.argv[1])).convert(\"RGB\"); "
        "print(im.size[0], im.size[1]); a = sys.argv[2:]; "
        "[im.resize((int(a[i]), int(a[i + 1])), Image.BOX).save(a[i + 2]) for i in range(0, "
        "len(a), 3)]' '" +
        jpeg.string() + "'" + args);
    // EXPECT, because an ASSERT can't be used in a function that returns a value.
    EXPECT_EQ(r.status, 0) << r.err;
    // Kept as printed, with the line break, so comparisons must include it. Each call overwrites
    // it.
    upright_size_ = r.out;
    std::vector<qor_testkit::Picture> out;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      auto p = qor_testkit::read_ppm(tmp_.path() / ("pillow" + std::to_string(i) + ".ppm"));
      EXPECT_TRUE(p);
      // An unreadable file still adds an entry, so results keep the same indexes as the sizes
      // asked for.
      out.push_back(p.value_or(qor_testkit::Picture{}));
    }
    return out;
  }

  qor_testkit::TempDir tmp_{"qor-previews"};
  std::string upright_size_;
};

// Gradients that differ along each axis, so that any wrong turn or mirror
// shows, with soft waves and light grain.
qor_testkit::Picture smooth_photo(std::uint32_t w, std::uint32_t h) {
  qor_testkit::Picture p{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  // A fixed seed makes the grain, and so the test file, the same on each run.
  std::uint32_t state = 12345;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      // The top three bits give 0 to 7, so the grain runs from -4 to 3.
      const int grain = int(state >> 29) - 4;
      const double fx = double(x) / w, fy = double(y) / h;
      // Red grows with the square of x, green evenly with y, and blue follows a slanted wave.
      // Halfway across, red is int(57.5) + 10 = 67 before grain, while mirrored positions
      // elsewhere differ clearly.
      const int v[3] = {int(230 * fx * fx) + 10 + grain, int(200 * fy) + 20 + grain,
                        int(128 + 90 * std::sin(fx * 7 + fy * 3)) + grain};
      for (int c = 0; c < 3; ++c)
        p.rgb[(std::size_t{y} * w + x) * 3 + c] =
            static_cast<std::uint8_t>(std::clamp(v[c], 0, 255));
    }
  }
  return p;
}

// exiftool reads the tag back, standing in for the media facts reader.
std::optional<std::uint32_t> exiftool_orientation(const fs::path& path) {
  // With -s3 and -n exiftool prints the bare number, and nothing when the tag is absent, which
  // becomes nullopt below.
  const auto r =
      qor_testkit::run_command("/usr/bin/exiftool -s3 -n -Orientation '" + path.string() + "'");
  if (r.status != 0 || r.out.empty()) return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(r.out.c_str(), nullptr, 10));
}

TEST_F(AgainstPillow, EveryOrientationMatchesExifTranspose) {
  // 3200 × 2400 decodes at 1/2 straight to 1600 × 1200. Smooth content:
  // sharp colour edges a few pixels apart lose most of their chroma to
  // 4:2:0 in any encoder, which would hide what is compared here.
  const auto source = test::cjpeg(tmp_.path(), "source.jpg", smooth_photo(3200, 2400), 92);
  for (std::uint32_t n = 1; n <= 8; ++n) {
    const auto tagged = tmp_.path() / ("o" + std::to_string(n) + ".jpg");
    // exiftool changes the file in place, so each orientation gets a fresh copy of the untagged
    // source.
    fs::copy_file(source, tagged);
    const auto tag = qor_testkit::run_command(
        "/usr/bin/exiftool -q -overwrite_original -Orientation#=" + std::to_string(n) + " '" +
        tagged.string() + "'");
    ASSERT_EQ(tag.status, 0) << tag.err;

    // Orientation 0 makes it ask the lookup, here exiftool's reading of the tag just written.
    const auto made = make_from_jpeg(tagged, 0, exiftool_orientation);
    ASSERT_TRUE(made) << made.error().message();
    // Our own EXIF reader, asked when no lookup is given, finds the same turn.
    const auto read_here = make_from_jpeg(tagged, 0);
    ASSERT_TRUE(read_here) << read_here.error().message();
    EXPECT_EQ((*read_here)[0].jpeg, (*made)[0].jpeg) << n;
    const Rgb large = test::full((*made)[0].jpeg);
    const Rgb small = test::full((*made)[1].jpeg);
    // Orientations 5 to 8 include a quarter turn and swap width and height; 1 to 4 only mirror or
    // rotate by half a turn.
    const bool turned = n >= 5;
    EXPECT_EQ(large.width, turned ? 1200u : 1600u) << n;
    EXPECT_EQ(small.width, turned ? 240u : 320u) << n;

    // Pillow shrinks to the very sizes we produced, so the pictures can be compared pixel by
    // pixel.
    const auto want = pillow_upright(tagged, {large, small});
    // Must follow the pillow_upright call, which sets it. It checks the turn at full size, before
    // any shrinking.
    EXPECT_EQ(upright_size_, turned ? "2400 3200\n" : "3200 2400\n") << n;
    const double psnr_large = qor_testkit::psnr(test::as_picture(large), want[0]);
    const double psnr_small = qor_testkit::psnr(test::as_picture(small), want[1]);
    // By the usual formula for 8-bit samples, 30 dB is a root-mean-square error of about 8 levels.
    // That leaves room for JPEG loss and a different shrinking path.
    EXPECT_GE(psnr_large, 30.0) << "orientation " << n;
    EXPECT_GE(psnr_small, 30.0) << "orientation " << n;
    std::cout << "orientation " << n << ": PSNR large " << psnr_large << " dB, small " << psnr_small
              << " dB\n";
  }
}

TEST_F(AgainstPillow, GreyStaysGreyAndCmykIsNotANegative) {
  const auto grey =
      test::cjpeg(tmp_.path(), "grey.jpg", qor_testkit::test_photo(2000, 1000), 90, "-grayscale");
  const auto from_grey = make_from_jpeg(grey, 1);
  ASSERT_TRUE(from_grey) << from_grey.error().message();
  for (const auto& preview : *from_grey) {
    const Rgb p = test::full(preview.jpeg);
    for (std::size_t i = 0; i < p.pixels.size(); i += 3) {
      // The preview has been through JPEG coding once more, so rounding may part the channels by
      // one level.
      ASSERT_LE(std::abs(int(p.pixels[i]) - p.pixels[i + 1]), 1) << i;
      ASSERT_LE(std::abs(int(p.pixels[i]) - p.pixels[i + 2]), 1) << i;
    }
  }

  const auto cmyk = tmp_.path() / "cmyk.jpg";
  // Cyan on the left half and white on the right, wide enough that the large preview has to be
  // shrunk.
  const auto r = qor_testkit::run_command(
      "/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.new(\"CMYK\", (2000, "
      "1000), (255, 0, 0, 0)); "
      "im.paste((0, 0, 0, 0), (1000, 0, 2000, 1000)); im.save(sys.argv[1], quality=95)' '" +
      cmyk.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto from_cmyk = make_from_jpeg(cmyk, 1);
  ASSERT_TRUE(from_cmyk) << from_cmyk.error().message();
  const Rgb p = test::full((*from_cmyk)[0].jpeg);
  // The sample points below assume this width: 2000 × 1000 becomes 1600 × 800, with the colour
  // edge at x = 800.
  ASSERT_EQ(p.width, 1600u);
  const auto px = [&](std::uint32_t x, std::uint32_t y) {
    const auto* q = p.pixels.data() + (std::size_t{y} * p.width + x) * 3;
    return std::array<int, 3>{q[0], q[1], q[2]};
  };
  for (int c = 0; c < 3; ++c) {
    // Both points are 600 pixels from the edge, so neither shrinking nor compression mixes the
    // colours there. The tolerance covers two rounds of lossy coding.
    EXPECT_NEAR(px(200, 400)[c], c == 0 ? 0 : 255, 4) << "cyan, channel " << c;
    EXPECT_NEAR(px(1400, 400)[c], 255, 4) << "white, channel " << c;
  }
}

}  // namespace
}  // namespace qor_media::previews
