// Checks of the writer against the reference codec of the system
// (libjpeg-turbo's cjpeg and djpeg) and against Pillow.

#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "qor/media/jpegenc/jpegenc.hpp"
#include "qor/testkit/command.hpp"
#include "qor/testkit/files.hpp"
#include "qor/testkit/picture.hpp"
#include "qor/testkit/temp_dir.hpp"
#include "segments.hpp"

namespace qor_media::jpegenc {
namespace {

namespace fs = std::filesystem;
using qor_testkit::Picture;

// GoogleTest builds a new fixture object for each test, so each has its own temporary directory
// and may reuse names such as ours.jpg.
class ReferenceCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/cjpeg", "/usr/bin/djpeg", "/usr/bin/python3"}) {
      // A skip in SetUp also keeps the test body from running, so a machine without the tools
      // reports skipped tests, not failed ones.
      if (!qor_testkit::have_tool(tool)) GTEST_SKIP() << tool << " missing: run scripts/setup";
    }
  }

  fs::path write_ours(const std::string& name, const Picture& p, std::uint32_t quality) {
    const auto bytes = encode_rgb(p.width, p.height, p.rgb, quality);
    EXPECT_TRUE(bytes);
    const auto path = tmp_.path() / name;
    // The string is built from a pair of iterators, so zero bytes inside the file are kept.
    qor_testkit::write_file(path, std::string(bytes->begin(), bytes->end()));
    return path;
  }

  // The picture goes to cjpeg as a PPM file. The options match the writer's own choices: 2x2
  // sampling gives 4:2:0 chroma, and -baseline holds the quantisation entries to 255. That makes
  // both the tables and the PSNR figures comparable.
  fs::path write_cjpeg(const std::string& name, const Picture& p, std::uint32_t quality) {
    const auto in = tmp_.path() / (name + ".ppm");
    qor_testkit::write_ppm(in, p);
    const auto out = tmp_.path() / name;
    const auto r = qor_testkit::run_command("/usr/bin/cjpeg -quality " + std::to_string(quality) +
                                            " -baseline -sample 2x2 -outfile '" + out.string() +
                                            "' '" + in.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  // djpeg must take the file without a warning.
  Picture djpeg(const fs::path& jpeg) {
    const auto out = fs::path(jpeg.string() + ".out.ppm");
    const auto r = qor_testkit::run_command("/usr/bin/djpeg -ppm -outfile '" + out.string() +
                                            "' '" + jpeg.string() + "'");
    EXPECT_EQ(r.status, 0) << jpeg;
    // Warnings about damaged data are printed on stderr, so it must be empty as well as the status
    // being 0.
    EXPECT_EQ(r.err, "") << jpeg;
    auto p = qor_testkit::read_ppm(out);
    EXPECT_TRUE(p) << jpeg;
    // An unreadable result becomes an empty picture, and the caller's size comparisons then fail
    // in the ordinary way.
    return p.value_or(Picture{});
  }

  // Image.open reads little more than the header; load makes Pillow decode the pixels. The printed
  // line ends in a newline, which the expected text has to include.
  std::string pillow_open(const fs::path& jpeg) {
    const auto r = qor_testkit::run_command(
        "/usr/bin/python3 -c 'import sys; from PIL import Image; im = Image.open(sys.argv[1]); "
        "im.load(); "
        "print(im.format, im.mode, im.size[0], im.size[1])' '" +
        jpeg.string() + "'");
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  qor_testkit::TempDir tmp_{"qor-jpegenc"};
};

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  const auto text = qor_testkit::read_file(path);
  return {text.begin(), text.end()};
}

TEST_F(ReferenceCodec, TablesEqualThoseOfCjpeg) {
  const auto photo = qor_testkit::test_photo(64, 48);
  // Both files come from the same photo at the same quality, so a difference in the tables can
  // come only from the encoders.
  const auto ours = test::parse(read_bytes(write_ours("ours.jpg", photo, 80)));
  const auto ref = test::parse(read_bytes(write_cjpeg("ref.jpg", photo, 80)));
  ASSERT_TRUE(ours.ends_with_eoi);
  ASSERT_TRUE(ref.ends_with_eoi);
  // Both in zigzag order as stored; cjpeg scales Annex K the same way.
  EXPECT_EQ(test::quant_tables(ours), test::quant_tables(ref));
  // Without -optimize, cjpeg writes the Annex K example Huffman tables.
  const auto ours_huff = test::huffman_tables(ours);
  // The count is checked on its own because two empty maps would also compare equal.
  EXPECT_EQ(ours_huff.size(), 4u);
  EXPECT_EQ(ours_huff, test::huffman_tables(ref));
}

TEST_F(ReferenceCodec, EveryOutputDecodesCleanlyInDjpegAndPillow) {
  // Neither side is a multiple of 16: the picture takes 3 × 5 units, the last column of units
  // holding one real pixel column and the last row six pixel rows.
  Picture noise{33, 70, std::vector<std::uint8_t>(33 * 70 * 3)};
  std::mt19937 rng(11);
  for (auto& b : noise.rgb) b = static_cast<std::uint8_t>(rng());
  // The sizes cover a single pixel, one pixel past a unit, and partly filled units. Quality 1
  // gives the coarsest tables, while noise at 100 gives large coefficients and few zero runs.
  const std::pair<Picture, std::uint32_t> cases[] = {
      {qor_testkit::test_photo(1, 1), 80},
      {qor_testkit::test_photo(17, 17), 80},
      {qor_testkit::test_photo(203, 157), 80},
      {qor_testkit::test_photo(640, 9), 1},
      {noise, 100},
      {noise, 80},
  };
  int n = 0;
  for (const auto& [pic, quality] : cases) {
    // The running number gives each case its own file, so one picture's output does not overwrite
    // another's.
    const auto path = write_ours("case" + std::to_string(n++) + ".jpg", pic, quality);
    const auto back = djpeg(path);
    EXPECT_EQ(back.width, pic.width);
    EXPECT_EQ(back.height, pic.height);
    EXPECT_EQ(pillow_open(path),
              "JPEG RGB " + std::to_string(pic.width) + " " + std::to_string(pic.height) + "\n");
  }
}

// The float transform should lose no more than libjpeg's own at the same
// tables; the figures go to the test log.
TEST_F(ReferenceCodec, QualityIsWithinOneDecibelOfCjpeg) {
  const auto photo = qor_testkit::test_photo(403, 301, 5);
  for (std::uint32_t quality : {50u, 80u, 95u}) {
    const auto q = std::to_string(quality);
    // Both encoders' files pass through the same djpeg and are compared with the same photo, so
    // decoder loss weighs on both sides alike.
    const double ours =
        qor_testkit::psnr(djpeg(write_ours("ours" + q + ".jpg", photo, quality)), photo);
    const double ref =
        qor_testkit::psnr(djpeg(write_cjpeg("ref" + q + ".jpg", photo, quality)), photo);
    std::cout << "quality " << quality << ": PSNR ours " << ours << " dB, cjpeg " << ref << " dB\n";
    // The value is also stored as a property of the test, which puts it in GoogleTest's XML or
    // JSON report.
    RecordProperty("psnr_q" + q,
                   std::to_string(ours) + " dB (cjpeg " + std::to_string(ref) + " dB)");
    // The bound has one side only: if cjpeg reaches 38 dB, anything above 37 passes, and a better
    // result is no failure.
    EXPECT_GT(ours, ref - 1.0) << "quality " << quality;
  }
}

}  // namespace
}  // namespace qor_media::jpegenc
