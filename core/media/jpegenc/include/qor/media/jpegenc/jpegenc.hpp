#pragma once
// A small baseline JPEG writer for 8-bit RGB pictures held in memory. Every
// file it writes has the same shape: JFIF, 4:2:0 chroma, the example
// quantisation tables of ITU-T T.81 Annex K scaled by a quality number, the
// example Huffman tables, one sequential scan and no restart markers. The
// preview files are all written by it, so their bytes depend on nothing but
// the pixels and this code.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qor_media::jpegenc {

// The complete file, or nothing when width or height is 0 or above 65535 or
// the RGB data (3 bytes a pixel, rows from the top, no padding) is short.
// Bytes past width × height × 3 are ignored. Quality is clamped to 1..100.
std::optional<std::vector<std::uint8_t>> encode_rgb(std::uint32_t width, std::uint32_t height,
                                                    std::span<const std::uint8_t> rgb,
                                                    std::uint32_t quality);

// One quantisation table, 64 entries in row-major order, each 1..255.
using QuantTable = std::array<std::uint16_t, 64>;

// Table K.1 (luminance) and K.2 (chrominance) scaled by the quality.
QuantTable luminance_table(std::uint32_t quality);
QuantTable chrominance_table(std::uint32_t quality);

// The entropy-coded data: bytes out, with 0xFF followed by a stuffed 0x00.
class Bits {
 public:
  explicit Bits(std::vector<std::uint8_t>& out) : out_(out) {}
  // Appends the low `length` bits of `code` (at most 24), most significant
  // first.
  void put(std::uint32_t code, unsigned length);
  // Completes a partly filled last byte with 1-bits.
  void flush();

 private:
  std::vector<std::uint8_t>& out_;
  std::uint64_t acc_ = 0;
  unsigned pending_ = 0;
};

// A Huffman table as codes and code lengths by symbol (0 length: unused).
struct HuffTable {
  std::array<std::uint16_t, 256> code{};
  std::array<std::uint8_t, 256> length{};
};

// The four example tables as they go into the DHT segment: 16 counts of
// codes by length, then the symbols in code order.
struct HuffSpec {
  std::array<std::uint8_t, 16> counts;
  std::span<const std::uint8_t> symbols;
};
const HuffSpec& dc_luminance_spec();    // Table K.3
const HuffSpec& dc_chrominance_spec();  // Table K.4
const HuffSpec& ac_luminance_spec();    // Table K.5
const HuffSpec& ac_chrominance_spec();  // Table K.6

// Canonical codes: each length's codes numbered upwards in symbol order,
// starting from the previous length's next code shifted left by one.
HuffTable build_huffman(const HuffSpec& spec);

// The block transform and block coder.
class Coder {
 public:
  Coder();

  // The 64 row-major indices of the zigzag sequence.
  const std::array<std::uint8_t, 64>& zigzag() const { return zigzag_; }

  // Forward DCT of one 8×8 block of level-shifted samples (row-major), each
  // coefficient divided by its table entry and rounded half away from zero;
  // row-major out.
  std::array<std::int32_t, 64> fdct_quant(const std::array<float, 64>& samples,
                                          const QuantTable& table) const;

  // Huffman-codes one quantised block and moves the component's DC
  // predictor on to its DC value.
  void block(Bits& bits, const std::array<std::int32_t, 64>& coeffs, std::int32_t& dc_pred,
             const HuffTable& dc, const HuffTable& ac) const;

 private:
  std::array<std::uint8_t, 64> zigzag_{};
  std::array<float, 64> basis_{};  // D[u][x] at u * 8 + x
};

}  // namespace qor_media::jpegenc
