/*
 * Decodes JPEGs written by cjpeg and Pillow and checks the reduced size, the pixel values and the
 * kind of error. Each test writes its input to a temporary folder of its own and decodes it from
 * the path or from bytes in memory. Broken inputs are made by cutting or patching the bytes of one
 * good file, so each differs from a decodable picture in a known way.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "qor/media/previews/decode.hpp"
#include "qor/testkit/temp_dir.hpp"

namespace qor_media::previews {
namespace {

using test::cjpeg;
using test::read_bytes;

// GTEST_SKIP in SetUp also keeps the test body from running, so a machine without the tools
// reports skipped tests, not failures.
class Decode : public ::testing::Test {
 protected:
  void SetUp() override { QOR_NEED_REFERENCE_TOOLS(); }
  qor_testkit::TempDir tmp_{"qor-previews"};
};

// Sets the picture size in the first SOF segment.
std::vector<std::uint8_t> with_size(std::vector<std::uint8_t> jpeg, std::uint16_t w,
                                    std::uint16_t h) {
  // Starts after the two-byte start marker. The bound keeps i + 8, the last byte written below,
  // inside the buffer.
  for (std::size_t i = 2; i + 9 < jpeg.size();) {
    const std::uint8_t code = jpeg[i + 1];
    if (code == 0xC0 || code == 0xC1 || code == 0xC2) {
      // After the marker (2 bytes), the length (2) and the sample precision (1) come height, then
      // width, high byte first: a width of 20000 is stored as 0x4E 0x20.
      jpeg[i + 5] = std::uint8_t(h >> 8), jpeg[i + 6] = std::uint8_t(h);
      jpeg[i + 7] = std::uint8_t(w >> 8), jpeg[i + 8] = std::uint8_t(w);
      return jpeg;
    }
    // The stored length counts its own two bytes but not the marker's two, hence the extra 2.
    i += 2 + (std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
  }
  ADD_FAILURE() << "no SOF segment";
  return jpeg;
}

// The decoder only picks a scale; it neither shrinks to the exact target nor enlarges. For 1601 ×
// 9 even 7/8 gives about 1401 columns, under 1600, so the whole picture comes back.
TEST_F(Decode, PicksTheSmallestScaleThatCoversTheTarget) {
  struct Case {
    std::uint32_t w, h, largest;
    ScaleSteps steps;
    std::uint32_t want_w, want_h;
  };
  const Case cases[] = {
      // 1600 × 11 wanted: 3/8 covers it, 1/4 would not.
      {6000, 40, 1600, ScaleSteps::any, 2250, 15},
      {6000, 40, 1600, ScaleSteps::halvings, 3000, 20},
      // 1600 × 1200 wanted: 1/2 exactly.
      {4000, 3000, 1600, ScaleSteps::any, 2000, 1500},
      // 320 × 2 wanted: 1/4 gives 400 × 2, 1/8 only 200 × 1.
      {1600, 8, 320, ScaleSteps::any, 400, 2},
      {1601, 9, 1600, ScaleSteps::any, 1601, 9},  // nothing smaller than whole covers it
      {1600, 1200, 1600, ScaleSteps::any, 1600, 1200},
      {30, 20, 1600, ScaleSteps::any, 30, 20},
  };
  for (const auto& c : cases) {
    const auto file = cjpeg(tmp_.path(), "s.jpg", qor_testkit::test_photo(c.w, c.h), 75);
    const auto got = decode_jpeg_bytes(read_bytes(file), c.largest, c.steps);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->width, c.want_w) << c.w << " x " << c.h << " for " << c.largest;
    EXPECT_EQ(got->height, c.want_h) << c.w << " x " << c.h << " for " << c.largest;
    EXPECT_GE(got->pixels.size(), std::size_t{got->width} * got->height * 3);
  }
}

// A grey file must still give three bytes per pixel, because callers index the buffer as RGB.
TEST_F(Decode, GreyComesOutAsEqualChannels) {
  const auto file =
      cjpeg(tmp_.path(), "grey.jpg", qor_testkit::test_photo(64, 40), 90, "-grayscale");
  const auto got = decode_jpeg(file, 1600);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->width, 64u);
  // Without this a uniformly black result would pass the equality checks.
  bool varied = false;
  for (std::size_t i = 0; i < got->pixels.size(); i += 3) {
    ASSERT_EQ(got->pixels[i], got->pixels[i + 1]);
    ASSERT_EQ(got->pixels[i], got->pixels[i + 2]);
    varied = varied || got->pixels[i] != got->pixels[0];
  }
  EXPECT_TRUE(varied);
}

// Pillow writes CMYK inverted with an Adobe segment, as Photoshop does.
TEST_F(Decode, InvertedAdobeCmykKeepsWhiteWhiteAndCyanCyan) {
  const auto file = tmp_.path() / "cmyk.jpg";
  // The left half is full cyan ink, the right half no ink at all, which is white. An inversion
  // missed or done twice would turn the white half dark.
  const auto r = qor_testkit::run_command(
      "/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.new(\"CMYK\", (32, 16), "
      "(255, 0, 0, 0)); "
      "im.paste((0, 0, 0, 0), (16, 0, 32, 16)); im.save(sys.argv[1], quality=95)' '" +
      file.string() + "'");
  ASSERT_EQ(r.status, 0) << r.err;
  const auto got = decode_jpeg(file, 1600);
  ASSERT_TRUE(got) << got.error().message();
  const auto px = [&](std::uint32_t x, std::uint32_t y) {
    const auto* p = got->pixels.data() + (std::size_t{y} * got->width + x) * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Both points lie 12 pixels from the colour edge at x = 16, so its compression artefacts don't
  // reach them. The tolerance of 3 allows for lossy coding.
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(px(4, 8)[c], c == 0 ? 0 : 255, 3) << "cyan, channel " << c;
    EXPECT_NEAR(px(28, 8)[c], 255, 3) << "white, channel " << c;
  }
}

TEST_F(Decode, BadFilesGiveClearErrors) {
  const auto good =
      read_bytes(cjpeg(tmp_.path(), "good.jpg", qor_testkit::test_photo(300, 200), 90));
  const std::vector<std::uint8_t> truncated(good.begin(),
                                            good.begin() + static_cast<long>(good.size() / 2));
  std::vector<std::uint8_t> garbled = good;
  for (std::size_t i = good.size() / 3; i < good.size() / 3 + 64; ++i) garbled[i] = 0xFF;
  const std::string text = "this is not a picture, whatever its name says";

  // Each case pairs a file's bytes with the exact error text, or with no text where only the form
  // of the message is checked. The patched sizes sit on otherwise good data, so the refusal comes
  // from the header's numbers.
  const std::pair<std::vector<std::uint8_t>, std::string> cases[] = {
      {truncated, ""},
      {{good.begin(), good.begin() + 2}, ""},
      {{}, "JPEG: no header"},
      {{text.begin(), text.end()}, ""},
      {with_size(good, 0, 200), ""},
      {with_size(good, 20000, 10000), "a picture too large for a preview"},
      // Beyond what libjpeg takes at all: its own refusal, before any decoding.
      {with_size(good, 65535, 65535), ""},
  };
  int n = 0;
  for (const auto& [bytes, message] : cases) {
    const auto path = tmp_.path() / ("bad" + std::to_string(n++) + ".jpg");
    test::write_bytes(path, bytes);
    const auto got = decode_jpeg(path, 1600);
    ASSERT_FALSE(got) << "case " << n - 1;
    const auto* invalid = got.error().get_if<IndexError::Invalid>();
    // Damaged content must be reported as Invalid, apart from the Io error of a file that can't be
    // opened.
    ASSERT_NE(invalid, nullptr) << got.error().debug();
    if (message.empty()) {
      EXPECT_TRUE(invalid->text.starts_with("JPEG: ")) << invalid->text;
      // The prefix "JPEG: " has six characters, so a longer text means a reason follows it.
      EXPECT_GT(invalid->text.size(), 6u);
    } else {
      EXPECT_EQ(invalid->text, message);
    }
  }
  // Stray bytes before the end marker, as some cameras write: a full picture.
  std::vector<std::uint8_t> stray = good;
  // Goes in just before the final FF D9. None of the three bytes is FF, so they can't be taken for
  // a marker.
  stray.insert(stray.end() - 2, {0x12, 0x34, 0x56});
  test::write_bytes(tmp_.path() / "stray.jpg", stray);
  const auto kept = decode_jpeg(tmp_.path() / "stray.jpg", 1600);
  ASSERT_TRUE(kept) << kept.error().debug();
  const auto clean = decode_jpeg_bytes(good, 1600);
  ASSERT_TRUE(clean);
  EXPECT_EQ(kept->pixels, clean->pixels);
  // The same stray bytes in a truncated file do not hide the truncation.
  std::vector<std::uint8_t> stray_cut(good.begin(),
                                      good.begin() + static_cast<long>(good.size() / 2));
  // Ends in a proper end marker although half the data is gone, so the decoder has to notice the
  // missing data itself.
  stray_cut.insert(stray_cut.end(), {0x12, 0x34, 0xFF, 0xD9});
  EXPECT_FALSE(decode_jpeg_bytes(stray_cut, 1600));

  const auto missing = decode_jpeg(tmp_.path() / "missing.jpg", 1600);
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().get_if<IndexError::Io>(), nullptr);
  // Callers can tell a vanished file from a damaged one by this error.
  EXPECT_EQ(missing.error().get_if<IndexError::Io>()->op, "open");
  EXPECT_TRUE(missing.error().is_not_found());
}

}  // namespace
}  // namespace qor_media::previews
