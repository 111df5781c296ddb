// The phone's large preview of a photo, checked with outside tools: the
// PNG made by the ffmpeg program, the preview decoded by libjpeg-turbo's
// djpeg and compared with ffmpeg's own area shrinking of the same picture.

#include "qor/testkit/phone/preview.hpp"

#include <gtest/gtest.h>

#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/picture.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_testkit::phone {
namespace {

namespace fs = std::filesystem;

class PhonePreview : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/bin/ffmpeg") || !fs::exists("/usr/bin/djpeg")) {
      GTEST_SKIP() << "needs /usr/bin/ffmpeg and /usr/bin/djpeg";
    }
  }

  // ffmpeg's conversion of the picture to `name` (its extension chooses
  // the format), with its own arguments before the output.
  fs::path converted(const Picture& p, const std::string& name,
                     std::vector<std::string> extra = {}) {
    const fs::path ppm = dir.path() / (name + ".ppm");
    write_ppm(ppm, p);
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-i", ppm.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const fs::path out = dir.path() / name;
    args.insert(args.end(), {"-y", out.string()});
    const auto r = run_program("/usr/bin/ffmpeg", args);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  // The JPEG decoded by djpeg.
  Picture decoded(const std::vector<std::uint8_t>& jpeg) {
    const fs::path in = dir.path() / "preview.jpg", out = dir.path() / "preview.ppm";
    write_file(in, std::string(jpeg.begin(), jpeg.end()));
    const auto r = run_program("/usr/bin/djpeg", {"-pnm", "-outfile", out.string(), in.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return read_ppm(out).value_or(Picture{});
  }

  TempDir dir{"qor-phone-preview"};
};

TEST_F(PhonePreview, APngBecomesAJpegOf1600PixelsOnItsLongSide) {
  const Picture photo = test_photo(2400, 1600, 7);
  const auto png = converted(photo, "IMG_0001.png");

  const auto jpeg = phone_preview(png);

  ASSERT_TRUE(jpeg.has_value());
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  EXPECT_LE(jpeg->size(), kMaxPreviewBytes);
  const Picture shown = decoded(*jpeg);
  EXPECT_EQ(shown.width, 1600u);
  EXPECT_EQ(shown.height, 1067u);  // 1600 × 1600 / 2400, rounded up
  // The same picture, not turned or mirrored: close to ffmpeg's shrinking
  // of it, far from its mirror image.
  const auto reference =
      read_ppm(converted(photo, "reference.ppm", {"-vf", "scale=1600:1067:flags=area"}));
  const auto mirrored =
      read_ppm(converted(photo, "mirrored.ppm", {"-vf", "scale=1600:1067:flags=area,hflip"}));
  ASSERT_TRUE(reference.has_value() && mirrored.has_value());
  EXPECT_GT(psnr(shown, *reference), 28.0);  // 29.2 dB here; 8.9 dB to the mirror image
  EXPECT_GT(psnr(shown, *reference), psnr(shown, *mirrored) + 10.0);
}

TEST_F(PhonePreview, ASmallPictureKeepsItsSize) {
  // Rows of 900 bytes, a length no SIMD block divides.
  const Picture photo = test_photo(300, 200, 3);
  const auto png = converted(photo, "IMG_0002.png");

  const auto jpeg = phone_preview(png);

  ASSERT_TRUE(jpeg.has_value());
  const Picture shown = decoded(*jpeg);
  EXPECT_EQ(shown.width, 300u);
  EXPECT_EQ(shown.height, 200u);
  EXPECT_GT(psnr(shown, photo), 28.0);
}

TEST_F(PhonePreview, BrokenBytesAndVideosGiveNoPreview) {
  const fs::path broken = dir.path() / "IMG_0003.png";
  std::string noise(20000, '\0');
  std::uint32_t state = 5;
  for (auto& c : noise) c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
  write_file(broken, noise);
  // A PNG cut short after its header.
  const auto whole = read_file(converted(test_photo(64, 48), "IMG_0004.png"));
  const fs::path cut = dir.path() / "IMG_0005.png";
  write_file(cut, whole.substr(0, 60));
  const auto video = converted(test_photo(64, 48), "MOV_0006.mp4", {"-c:v", "mpeg4"});

  EXPECT_FALSE(phone_preview(broken).has_value());
  EXPECT_FALSE(phone_preview(cut).has_value());
  EXPECT_FALSE(phone_preview(video).has_value());
  EXPECT_FALSE(phone_preview(dir.path() / "IMG_9999.png").has_value());
}

}  // namespace
}  // namespace qor_testkit::phone
