// The file: headers, then 16 × 16 units of four luminance blocks and one
// block of each chroma component, then the end marker.

#include <algorithm>

#include "qor/media/jpegenc/jpegenc.hpp"

namespace qor_media::jpegenc {
namespace {

// The frame header stores each side in 16 bits.
constexpr std::uint32_t kMaxSide = 65535;

void put16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// The length counts its own two bytes but not the marker's, so the caller must follow with length
// - 2 bytes: 14 for the JFIF segment's 16.
void marker(std::vector<std::uint8_t>& out, std::uint8_t code, std::uint32_t length) {
  out.push_back(0xFF);
  out.push_back(code);
  put16(out, length);
}

void write_headers(std::vector<std::uint8_t>& out, const Coder& coder, std::uint32_t width,
                   std::uint32_t height, const QuantTable& luma, const QuantTable& chroma) {
  out.insert(out.end(), {0xFF, 0xD8});

  marker(out, 0xE0, 16);
  out.insert(out.end(), {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});

  // 132 is 2 length bytes plus two tables of 1 id byte and 64 entries. The tables are kept
  // row-major and leave in zigzag order; one byte an entry is enough because no entry exceeds 255.
  marker(out, 0xDB, 132);
  out.push_back(0x00);
  for (auto i : coder.zigzag()) out.push_back(static_cast<std::uint8_t>(luma[i]));
  out.push_back(0x01);
  for (auto i : coder.zigzag()) out.push_back(static_cast<std::uint8_t>(chroma[i]));

  marker(out, 0xC0, 17);
  out.push_back(8);
  put16(out, height);
  put16(out, width);
  // Each component is an id, its sampling factors and its quantisation table. 0x22 gives luminance
  // two blocks each way, the four that encode_rgb codes per unit; the chroma components have one
  // block each and share table 1.
  out.insert(out.end(), {3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});

  // 418 is 2 length bytes, two DC tables of 17 + 12 bytes and two AC tables of 17 + 162. The high
  // half of an id byte is the class (0 DC, 1 AC), the low half the table number.
  marker(out, 0xC4, 418);
  const std::pair<std::uint8_t, const HuffSpec*> tables[] = {
      {0x00, &dc_luminance_spec()},
      {0x10, &ac_luminance_spec()},
      {0x01, &dc_chrominance_spec()},
      {0x11, &ac_chrominance_spec()},
  };
  for (const auto& [id, spec] : tables) {
    out.push_back(id);
    out.insert(out.end(), spec->counts.begin(), spec->counts.end());
    out.insert(out.end(), spec->symbols.begin(), spec->symbols.end());
  }

  // Luminance uses DC and AC table 0, both chroma components table 1. The closing 0, 63, 0 puts
  // all coefficients at full precision into this one scan.
  marker(out, 0xDA, 12);
  out.insert(out.end(), {3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0});
}

struct Tables {
  HuffTable dc_luma = build_huffman(dc_luminance_spec());
  HuffTable ac_luma = build_huffman(ac_luminance_spec());
  HuffTable dc_chroma = build_huffman(dc_chrominance_spec());
  HuffTable ac_chroma = build_huffman(ac_chrominance_spec());
};

// Built on the first call and shared by later ones. Initialisation of a local static is
// thread-safe, and the tables are const afterwards.
const Tables& huffman_tables() {
  static const Tables tables;
  return tables;
}

const Coder& shared_coder() {
  static const Coder coder;
  return coder;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> encode_rgb(std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> rgb,
                                                    std::uint32_t quality) {
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
  // The product needs 64 bits: 65535 × 65535 × 3 is 12,884,508,675.
  const std::uint64_t needed = std::uint64_t{width} * height * 3;
  if (rgb.size() < needed) return std::nullopt;

  const Coder& coder = shared_coder();
  const Tables& huff = huffman_tables();
  const QuantTable luma = luminance_table(quality);
  const QuantTable chroma = chrominance_table(quality);

  std::vector<std::uint8_t> out;
  // The headers come to 607 bytes, so writing them does not reallocate.
  out.reserve(700);
  write_headers(out, coder, width, height, luma, chroma);

  std::vector<std::uint8_t> data;
  data.reserve(static_cast<std::size_t>(std::uint64_t{width} * height / 4));
  Bits bits(data);
  // One predictor per component, running through the whole scan because no restart marker resets
  // it.
  std::int32_t pred_y = 0, pred_cb = 0, pred_cr = 0;

  std::array<float, 256> ys{}, cbs{}, crs{};
  std::array<float, 64> block{};
  // Rounded up, so a width of 17 takes 2 units.
  const std::uint32_t units_x = (width + 15) / 16;
  const std::uint32_t units_y = (height + 15) / 16;
  for (std::uint32_t uy = 0; uy < units_y; ++uy) {
    for (std::uint32_t ux = 0; ux < units_x; ++ux) {
      // Positions past the picture take the last column's or row's pixel.
      for (unsigned dy = 0; dy < 16; ++dy) {
        const std::uint32_t y = std::min(uy * 16 + dy, height - 1);
        const std::uint8_t* row = rgb.data() + std::uint64_t{y} * width * 3;
        for (unsigned dx = 0; dx < 16; ++dx) {
          const std::uint32_t x = std::min(ux * 16 + dx, width - 1);
          const float r = row[x * 3], g = row[x * 3 + 1], b = row[x * 3 + 2];
          // Luminance is shifted down by 128 for the transform. Chroma would gain 128 in JFIF and
          // lose it again in the same shift, so both steps are left out.
          ys[dy * 16 + dx] = 0.299f * r + 0.587f * g + 0.114f * b - 128.0f;
          cbs[dy * 16 + dx] = -0.168736f * r - 0.331264f * g + 0.5f * b;
          crs[dy * 16 + dx] = 0.5f * r - 0.418688f * g - 0.081312f * b;
        }
      }
      // With 2 × 2 sampling the decoder expects top left, top right, bottom left, bottom right.
      // The bottom left block starts at ys[128].
      for (unsigned by = 0; by < 2; ++by) {
        for (unsigned bx = 0; bx < 2; ++bx) {
          for (unsigned y = 0; y < 8; ++y) {
            for (unsigned x = 0; x < 8; ++x) block[y * 8 + x] = ys[(by * 8 + y) * 16 + bx * 8 + x];
          }
          coder.block(bits, coder.fdct_quant(block, luma), pred_y, huff.dc_luma, huff.ac_luma);
        }
      }
      // Pointers let each plane update its own predictor outside the loop. Cb goes before Cr, as
      // in the scan header.
      for (auto [plane, pred] : {std::pair{&cbs, &pred_cb}, std::pair{&crs, &pred_cr}}) {
        const auto& p = *plane;
        for (unsigned y = 0; y < 8; ++y) {
          for (unsigned x = 0; x < 8; ++x) {
            // Each chroma sample is the mean of a 2 × 2 square: block position (1, 1) takes
            // entries 34, 35, 50 and 51.
            const unsigned i = (2 * y) * 16 + 2 * x;
            block[y * 8 + x] =
                0.25f * p[i] + 0.25f * p[i + 1] + 0.25f * p[i + 16] + 0.25f * p[i + 17];
          }
        }
        coder.block(bits, coder.fdct_quant(block, chroma), *pred, huff.dc_chroma, huff.ac_chroma);
      }
    }
  }
  // The last bits reach data only here, so this must come before the copy into out.
  bits.flush();

  out.insert(out.end(), data.begin(), data.end());
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

}  // namespace qor_media::jpegenc
