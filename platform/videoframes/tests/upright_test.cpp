/*
 * Checks how upright() rearranges pixels for a display matrix. letters() makes a picture of six
 * distinct pixels, matrix() builds the transform, and rows() turns the result back into text, so
 * each expectation reads as a small drawing. Matrices slightly off, matrices that change nothing
 * and a short buffer are covered too.
 */
#include <gtest/gtest.h>

#include <string>

#include "qor/videoframes/video_file.hpp"

namespace {

using qor_videoframes::DisplayMatrix;
using qor_videoframes::Picture;

// 1.0 in 16.16 fixed point.
constexpr std::int32_t kOne = 1 << 16;

// A 3 × 2 picture whose pixels are the letters a..f, row by row:
//   a b c
//   d e f
Picture letters() {
  Picture p;
  p.width = 3;
  p.height = 2;
  for (char ch : std::string("abcdef")) p.rgb.insert(p.rgb.end(), {std::uint8_t(ch), 0, 0});
  return p;
}

// Reads the first byte of each pixel, where letters() put the letter.
std::string rows(const Picture& p) {
  std::string out;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    if (y > 0) out += '/';
    for (std::uint32_t x = 0; x < p.width; ++x) out += char(p.rgb[(y * p.width + x) * 3]);
  }
  return out;
}

// With x' = ax + cy and y' = bx + dy, (0, -kOne, kOne, 0) sends "c" from (2, 0) to (0, -2), the
// top left corner once shifted back into view: "cf/be/ad".
DisplayMatrix matrix(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
  return {a, b, 0, c, d, 0, 0, 0, 1 << 30};
}

TEST(Upright, QuarterTurnsAndMirrors) {
  struct Case {
    const char* what;
    DisplayMatrix m;
    const char* expected;
  };
  // Each expectation is drawn by hand from the letters picture.
  const Case cases[] = {
      {"identity", matrix(kOne, 0, 0, kOne), "abc/def"},
      {"half turn", matrix(-kOne, 0, 0, -kOne), "fed/cba"},
      {"mirror left-right", matrix(-kOne, 0, 0, kOne), "cba/fed"},
      {"mirror top-bottom", matrix(kOne, 0, 0, -kOne), "def/abc"},
      {"quarter turn anticlockwise", matrix(0, -kOne, kOne, 0), "cf/be/ad"},
      {"quarter turn clockwise", matrix(0, kOne, -kOne, 0), "da/eb/fc"},
      {"transpose", matrix(0, kOne, kOne, 0), "ad/be/cf"},
      {"anti-transpose", matrix(0, -kOne, -kOne, 0), "fc/eb/da"},
      {"free angle stays", matrix(46341, -46341, 46341, 46341), "abc/def"},
      {"scale stays", matrix(2 * kOne, 0, 0, 2 * kOne), "abc/def"},
  };
  for (const auto& c : cases) {
    const Picture out = qor_videoframes::upright(letters(), c.m);
    EXPECT_EQ(rows(out), c.expected) << c.what;
    EXPECT_EQ(out.rgb.size(), 18u) << c.what;
  }
}

TEST(Upright, RoundingNoiseOfAStoredMatrixStillCounts) {
  const Picture out = qor_videoframes::upright(letters(), matrix(3, -kOne + 2, kOne - 1, -4));
  EXPECT_EQ(rows(out), "cf/be/ad");
}

TEST(Upright, ShortPixelBufferIsLeftAlone) {
  Picture p = letters();
  // Nine bytes hold three pixels; 3 × 2 needs 18 bytes.
  p.rgb.resize(9);
  const Picture out = qor_videoframes::upright(p, matrix(-kOne, 0, 0, -kOne));
  EXPECT_EQ(out.width, 3u);
  EXPECT_EQ(out.rgb.size(), 9u);
}

}  // namespace
