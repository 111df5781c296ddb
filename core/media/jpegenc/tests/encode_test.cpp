/*
 * Checks the encoder from three sides: its bytes against worked-out values, its segments through
 * the parser in segments.hpp, and its pixels through libjpeg-turbo. Most pictures are a few units
 * or less in size, with sides such as 1 and 17 that force edge replication. Bits and the zigzag
 * order are also tested directly, so a fault there shows without a whole file around it. The
 * helpers report a failure through GoogleTest and return an empty result, which the calling test
 * then has to check before indexing.
 */
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "qor/media/jpegenc/jpegenc.hpp"
#include "qor/testkit/picture.hpp"
#include "segments.hpp"

namespace qor_media::jpegenc {
namespace {

using qor_testkit::Picture;

// A refused picture fails the test but still yields an empty vector, so the caller does not
// dereference an empty optional.
std::vector<std::uint8_t> encode(const Picture& p, std::uint32_t quality = 80) {
  auto out = encode_rgb(p.width, p.height, p.rgb, quality);
  if (!out) ADD_FAILURE() << "no file for " << p.width << " x " << p.height;
  return out.value_or(std::vector<std::uint8_t>{});
}

Picture uniform(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Picture p{w, h, {}};
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) p.rgb.insert(p.rgb.end(), {r, g, b});
  return p;
}

// Decoded by libjpeg-turbo; an empty picture when it refuses the file or
// warns about it.
Picture decode(const std::vector<std::uint8_t>& file) {
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  Picture p;
  // The header is read first because the pixel buffer must be sized before decoding. In the second
  // call a pitch of 0 means rows of width × 3 bytes without padding, the layout Picture uses.
  if (tjDecompressHeader3(h, file.data(), file.size(), &w, &ht, &sub, &cs) == 0) {
    p.rgb.resize(std::size_t(w) * ht * 3);
    if (tjDecompress2(h, file.data(), file.size(), p.rgb.data(), w, 0, ht, TJPF_RGB, 0) == 0) {
      // The size is filled in only after a successful decode, so a test that asserts on width and
      // height stops before it touches missing pixels.
      p.width = w;
      p.height = ht;
    } else {
      ADD_FAILURE() << tjGetErrorStr2(h);
      p.rgb.clear();
    }
  }
  tjDestroy(h);
  return p;
}

TEST(EncodeRgb, RefusesSizesOutsideTheFormatAndShortData) {
  struct Case {
    std::uint32_t w, h;
    std::size_t bytes;
  };
  // One side at 0, one side just over the limit, then data that is short: 35 bytes where 4 × 3
  // pixels need 36, and none at all. The oversized cases carry enough data, so only the side can
  // be the reason for refusal.
  const Case cases[] = {
      {0, 1, 3}, {1, 0, 3}, {65536, 1, 65536 * 3}, {1, 65536, 65536 * 3}, {4, 3, 4 * 3 * 3 - 1},
      {1, 1, 0},
  };
  for (const auto& c : cases) {
    const std::vector<std::uint8_t> rgb(c.bytes, 100);
    EXPECT_FALSE(encode_rgb(c.w, c.h, rgb, 80))
        << c.w << " x " << c.h << ", " << c.bytes << " bytes";
  }
  // The largest side is allowed, and bytes past the picture are ignored.
  EXPECT_TRUE(encode_rgb(65535, 1, std::vector<std::uint8_t>(65535 * 3), 80));
  const auto p = qor_testkit::test_photo(9, 5);
  auto longer = p.rgb;
  longer.insert(longer.end(), {1, 2, 3, 4});
  EXPECT_EQ(encode_rgb(9, 5, longer, 80), encode_rgb(9, 5, p.rgb, 80));
}

TEST(EncodeRgb, QualityIsClampedAndScalesTheTables) {
  const auto p = qor_testkit::test_photo(40, 24);
  // Equal files show the clamp at both ends, and 80 against 81 shows that neighbouring values
  // inside the range still differ.
  EXPECT_EQ(encode(p, 0), encode(p, 1));
  EXPECT_EQ(encode(p, 150), encode(p, 100));
  EXPECT_NE(encode(p, 80), encode(p, 81));

  const auto q1 = test::quant_tables(test::parse(encode(p, 1)));
  ASSERT_EQ(q1.size(), 2u);
  for (const auto& [id, t] : q1) {
    EXPECT_EQ(*std::max_element(t.begin(), t.end()), 255)
        << "table " << id;  // scale 5000 caps most entries
    // fdct_quant divides by these entries, so a 0 must not occur.
    EXPECT_GE(*std::min_element(t.begin(), t.end()), 1);
  }
  // In libjpeg's scaling, quality 80 means 200 - 160 = 40 percent. The first entry of K.1 is 16,
  // and (16 × 40 + 50) / 100 = 6.9 is cut to 6.
  EXPECT_EQ(luminance_table(80)[0], 6);
  // Quality 50 is 100 percent, so Table K.1 comes out unchanged.
  EXPECT_EQ(luminance_table(50),
            (QuantTable{16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                        14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                        18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                        49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99}));
  // Quality 100 scales by 0 percent, which leaves each entry at the lower limit of 1.
  for (auto v : chrominance_table(100)) EXPECT_EQ(v, 1);
}

TEST(EncodeRgb, WritesTheFixedHeaderLayout) {
  // A width of 300 needs both bytes of its field, 0x01 and 0x2C, so swapped bytes or swapped sides
  // would show in the frame header.
  const auto file = encode(qor_testkit::test_photo(300, 17));
  const auto p = test::parse(file);
  ASSERT_TRUE(p.ends_with_eoi);
  std::vector<std::pair<int, std::size_t>> layout;
  // parse strips the two length bytes from the body; adding them back gives the length as written
  // in the file.
  for (const auto& s : p.segments) layout.emplace_back(s.code, s.body.size() + 2);
  const std::vector<std::pair<int, std::size_t>> want = {
      {0xE0, 16}, {0xDB, 132}, {0xC0, 17}, {0xC4, 418}, {0xDA, 12}};
  EXPECT_EQ(layout, want);
  EXPECT_EQ(p.segments[0].body,
            (std::vector<std::uint8_t>{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
  EXPECT_EQ(p.segments[2].body, (std::vector<std::uint8_t>{8, 0, 17, 0x01, 0x2C, 3, 1, 0x22, 0, 2,
                                                           0x11, 1, 3, 0x11, 1}));
  EXPECT_EQ(p.segments[4].body,
            (std::vector<std::uint8_t>{3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0}));
  // The DHT tables in the order DC luminance, AC luminance, DC and AC chrominance.
  const auto& dht = p.segments[3].body;
  // A DC table takes 1 + 16 + 12 = 29 bytes and an AC table 1 + 16 + 162 = 179, so the id bytes
  // stand at 0, 29, 208 and 237.
  EXPECT_EQ(dht[0], 0x00);
  EXPECT_EQ(dht[17 + 12], 0x10);
  EXPECT_EQ(dht[17 + 12 + 17 + 162], 0x01);
  EXPECT_EQ(dht[2 * (17 + 12) + 17 + 162], 0x11);
}

TEST(EncodeRgb, ZigzagStartsAlongTheAntiDiagonalsAndVisitsEveryPosition) {
  const Coder coder;
  const auto& zz = coder.zigzag();
  EXPECT_EQ(std::vector<int>(zz.begin(), zz.begin() + 10),
            (std::vector<int>{0, 1, 8, 16, 9, 2, 3, 10, 17, 24}));
  // Sorted, the sequence must read 0 to 63, which rules out both a repeated and a skipped
  // position.
  auto sorted = zz;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 64; ++i) EXPECT_EQ(sorted[i], i);
  EXPECT_EQ(zz[61], 55);
  EXPECT_EQ(zz[62], 62);
  EXPECT_EQ(zz[63], 63);
}

// Grey 128 is zero after the level shift: every block is DC category 0 and
// an end of block, so each unit is the same 32 bits.
TEST(EncodeRgb, FlatGreyIsDcCategoryZeroAndEndOfBlockEverywhere) {
  for (auto [w, h] : {std::pair{1u, 1u}, std::pair{17u, 17u}, std::pair{48u, 16u}}) {
    const auto p = test::parse(encode(uniform(w, h, 128, 128, 128)));
    ASSERT_TRUE(p.ends_with_eoi);
    std::vector<std::uint8_t> want;
    const std::uint32_t units = ((w + 15) / 16) * ((h + 15) / 16);
    // A luminance block is 00 (category 0) and 1010 (end of block); four of them make 0x28, 0xA2,
    // 0x8A. A chroma block is 00 and 00, and the two fill the last byte. Units end on a byte
    // boundary, so flush adds no padding.
    for (std::uint32_t i = 0; i < units; ++i) want.insert(want.end(), {0x28, 0xA2, 0x8A, 0x00});
    EXPECT_EQ(p.scan, want) << w << " x " << h;
  }
}

TEST(EncodeRgb, StuffsEveryFFInTheScanAndIsDeterministic) {
  // Noise at quality 100 gives long codes full of 1-bits.
  Picture noise{64, 64, std::vector<std::uint8_t>(64 * 64 * 3)};
  // The seed is fixed and the generator's output is set by the C++ standard, so each run sees the
  // same noise.
  std::mt19937 rng(7);
  for (auto& b : noise.rgb) b = static_cast<std::uint8_t>(rng());
  const auto file = encode(noise, 100);
  EXPECT_EQ(file, encode(noise, 100));
  const auto p = test::parse(file);
  ASSERT_TRUE(p.ends_with_eoi);
  std::size_t ffs = 0;
  for (std::size_t i = 0; i < p.scan.size(); ++i) {
    if (p.scan[i] != 0xFF) continue;
    ++ffs;
    // Stops the test here, before the next line would read past the end of the scan.
    ASSERT_LT(i + 1, p.scan.size()) << "a 0xFF is the last byte of the scan";
    EXPECT_EQ(p.scan[i + 1], 0x00) << "at " << i;
    // Steps over the stuffed zero that belongs to this 0xFF.
    ++i;
  }
  // Without a minimum count, a scan holding no 0xFF would pass the loop unchecked.
  EXPECT_GT(ffs, 10u);
}

TEST(Bits, StuffsFFAndPadsWithOneBits) {
  std::vector<std::uint8_t> out;
  Bits bits(out);
  bits.put(0xFF, 8);
  // A zero length must leave both the output and the waiting bits alone; block relies on this for
  // category 0.
  bits.put(0, 0);
  bits.put(0b101, 3);
  bits.flush();
  // 0xFF brings its zero, and 101 padded with five ones is 10111111, or 0xBF.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xFF, 0x00, 0xBF}));
  bits.flush();  // nothing pending: nothing added
  EXPECT_EQ(out.size(), 3u);
  // The seventeenth bit waits until flush pads it with seven ones, which makes a third 0xFF,
  // stuffed like the others.
  bits.put(0x1FFFF, 17);  // 16 ones and a one: two full bytes, both stuffed
  bits.flush();
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xFF, 0x00, 0xBF, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00}));
}

TEST(EncodeRgb, SmallPicturesDecodeToTheirPixels) {
  // One pixel fills a whole unit by replication.
  const auto one = decode(encode(uniform(1, 1, 200, 30, 90), 100));
  // Asserts rather than expectations, because a failed decode leaves rgb empty and the lines below
  // index it.
  ASSERT_EQ(one.width, 1u);
  ASSERT_EQ(one.height, 1u);
  EXPECT_NEAR(one.rgb[0], 200, 3);
  EXPECT_NEAR(one.rgb[1], 30, 3);
  EXPECT_NEAR(one.rgb[2], 90, 3);

  // 17 × 17 takes 2 × 2 units; the last row and column are repeated, so
  // the decoded edge stays close to the source edge.
  Picture grad{17, 17, {}};
  for (std::uint32_t y = 0; y < 17; ++y) {
    for (std::uint32_t x = 0; x < 17; ++x) {
      // The largest value is 16 × 15 = 240, so the gradient fits a byte without wrapping.
      grad.rgb.insert(grad.rgb.end(),
                      {std::uint8_t(x * 15), std::uint8_t(y * 15), std::uint8_t(128)});
    }
  }
  const auto got = decode(encode(grad, 95));
  ASSERT_EQ(got.width, 17u);
  ASSERT_EQ(got.height, 17u);
  int worst = 0;
  for (std::size_t i = 0; i < grad.rgb.size(); ++i)
    worst = std::max(worst, std::abs(int(got.rgb[i]) - grad.rgb[i]));
  // The worst sample catches a local error, such as a bad edge column, that the average behind the
  // PSNR could hide.
  EXPECT_LE(worst, 12);
  EXPECT_GT(qor_testkit::psnr(got, grad), 35.0);
}

}  // namespace
}  // namespace qor_media::jpegenc
