/*
 * Checks orient, shrink and fit_within on pictures small enough to work out by hand. One helper
 * builds pictures whose pixels name their own position, so a turned picture shows which source
 * pixel landed where; two others turn a list of grey values into a one-row picture and back, so
 * averages compare as plain numbers. Seeded noise and a flat colour cover larger sizes, where only
 * the mean or the uniform value is checked.
 */
#include <gtest/gtest.h>

#include <random>

#include "qor/media/previews/resample.hpp"

namespace qor_media::previews {
namespace {

// Each pixel's three bytes are (column, row, 7), so a pixel shows where it
// came from.
Rgb coordinates(std::uint32_t w, std::uint32_t h) {
  Rgb p{{}, w, h};
  for (std::uint32_t y = 0; y < h; ++y) {
    // The casts keep the low byte, so positions are distinct only up to 256 columns and rows.
    for (std::uint32_t x = 0; x < w; ++x)
      p.pixels.insert(p.pixels.end(), {std::uint8_t(x), std::uint8_t(y), 7});
  }
  return p;
}

std::pair<int, int> at(const Rgb& p, std::uint32_t col, std::uint32_t row) {
  // Rows are packed without padding: in a picture 3 wide, column 2 of row 1 starts at byte (1 * 3
  // + 2) * 3 = 15.
  const auto* px = p.pixels.data() + (std::size_t{row} * p.width + col) * 3;
  return {px[0], px[1]};
}

Rgb row_of(std::vector<std::uint8_t> values) {
  Rgb p{{}, static_cast<std::uint32_t>(values.size()), 1};
  for (auto v : values) p.pixels.insert(p.pixels.end(), {v, v, v});
  return p;
}

std::vector<int> reds(const Rgb& p) {
  std::vector<int> out;
  // One byte per pixel is enough for grey pictures, where the three are equal.
  for (std::size_t i = 0; i < p.pixels.size(); i += 3) out.push_back(p.pixels[i]);
  return out;
}

TEST(Orient, MapsEachOrientationOfAThreeByTwoPicture) {
  const Rgb src = coordinates(3, 2);
  // Source (column, row) of the output's top-left and top-right pixels and
  // the output size.
  struct Case {
    std::uint32_t orientation, w, h;
    std::pair<int, int> top_left, top_right;
  };
  // Orientations 5 to 8 swap width and height. No two cases have the same pair of corners, so the
  // two corners tell all seven apart.
  const Case cases[] = {
      {2, 3, 2, {2, 0}, {0, 0}}, {3, 3, 2, {2, 1}, {0, 1}}, {4, 3, 2, {0, 1}, {2, 1}},
      {5, 2, 3, {0, 0}, {0, 1}}, {6, 2, 3, {0, 1}, {0, 0}}, {7, 2, 3, {2, 1}, {2, 0}},
      {8, 2, 3, {2, 0}, {2, 1}},
  };
  for (const auto& c : cases) {
    const Rgb out = orient(src, c.orientation);
    EXPECT_EQ(out.width, c.w) << c.orientation;
    EXPECT_EQ(out.height, c.h) << c.orientation;
    EXPECT_EQ(at(out, 0, 0), c.top_left) << c.orientation;
    EXPECT_EQ(at(out, out.width - 1, 0), c.top_right) << c.orientation;
  }
  // Turning a quarter clockwise takes the top-right pixel to the bottom right.
  EXPECT_EQ(at(orient(src, 6), 1, 2), (std::pair{2, 0}));
  for (std::uint32_t o : {0u, 1u, 9u, 255u}) {
    const Rgb same = orient(src, o);
    EXPECT_EQ(same.pixels, src.pixels) << o;
    EXPECT_EQ(same.width, 3u);
  }
}

TEST(Shrink, AveragesOverExactAreas) {
  EXPECT_EQ(reds(shrink(row_of({10, 20, 30, 40}), 2, 1)), (std::vector<int>{15, 35}));
  // Three into two: the middle pixel is shared, a third to each side.
  EXPECT_EQ(reds(shrink(row_of({0, 255, 0}), 2, 1)), (std::vector<int>{85, 85}));
  // Each output pixel covers 1.5 source pixels; the second gets half of the middle 0 and the whole
  // 255, so 255 / 1.5 = 170.
  EXPECT_EQ(reds(shrink(row_of({0, 0, 255}), 2, 1)), (std::vector<int>{0, 170}));
  // Halves round up: (0 + 1) / 2.
  EXPECT_EQ(reds(shrink(row_of({0, 1}), 1, 1)), (std::vector<int>{1}));
  EXPECT_EQ(reds(shrink(row_of({0, 0, 1}), 1, 1)), (std::vector<int>{0}));
  // The mean is 1019 / 4 = 254.75, which rounds to 255.
  EXPECT_EQ(reds(shrink(row_of({255, 255, 255, 254}), 0, 0)),
            (std::vector<int>{255}));  // at least one pixel

  // Vertical as horizontal: a column of 0 and 255 rows.
  Rgb column{{0, 0, 0, 255, 255, 255, 0, 0, 0}, 1, 3};
  const Rgb two = shrink(column, 1, 2);
  EXPECT_EQ(two.height, 2u);
  EXPECT_EQ(reds(two), (std::vector<int>{85, 85}));
}

TEST(Shrink, NeverEnlargesAndKeepsUniformAndMeanValues) {
  const Rgb src = coordinates(5, 4);
  const Rgb same = shrink(src, 5, 4);
  EXPECT_EQ(same.pixels, src.pixels);
  EXPECT_EQ(shrink(src, 50, 40).width, 5u);

  // Neither 997 / 320 nor 601 / 193 is whole, so source pixels are split between neighbours; wrong
  // weights would shift the mean.
  Rgb noise{std::vector<std::uint8_t>(997 * 601 * 3), 997, 601};
  std::mt19937 rng(3);
  for (auto& b : noise.pixels) b = static_cast<std::uint8_t>(rng() % 256);
  const Rgb small = shrink(noise, 320, 193);
  ASSERT_EQ(small.width, 320u);
  ASSERT_EQ(small.height, 193u);
  const auto mean = [](const Rgb& p) {
    double s = 0;
    for (auto b : p.pixels) s += b;
    return s / double(p.pixels.size());
  };
  EXPECT_NEAR(mean(small), mean(noise), 0.6);

  Rgb flat{std::vector<std::uint8_t>(333 * 77 * 3, 201), 333, 77};
  for (auto b : shrink(flat, 100, 10).pixels) ASSERT_EQ(b, 201);
}

TEST(FitWithin, RoundsUpAndKeepsAtLeastOnePixel) {
  struct Case {
    std::uint32_t w, h, limit, want_w, want_h;
  };
  // 3001 * 1600 / 4001 is about 1200.1 and goes up to 1201; 5000 x 1 would be 0.32 high and
  // becomes 1. A picture already within the limit keeps its size.
  const Case cases[] = {
      {4000, 3000, 1600, 1600, 1200}, {3000, 4000, 1600, 1200, 1600},
      {4001, 3001, 1600, 1600, 1201}, {1000, 800, 1600, 1000, 800},
      {1000, 800, 320, 320, 256},     {5000, 1, 1600, 1600, 1},
      {1600, 1, 320, 320, 1},         {1600, 1600, 1600, 1600, 1600},
      {65535, 65535, 320, 320, 320},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit_within(c.w, c.h, c.limit), (std::pair{c.want_w, c.want_h}))
        << c.w << " x " << c.h;
  }
}

}  // namespace
}  // namespace qor_media::previews
