// The block transform, the block coder and the bit writer.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>

#include "qor/media/jpegenc/jpegenc.hpp"

namespace qor_media::jpegenc {

// Fewer than 8 bits wait in acc_ between calls, so a code of 24 bits raises it to 31 at most, far
// inside the 64-bit accumulator. Whole bytes leave at once; the rest waits for the next call or
// for flush.
void Bits::put(std::uint32_t code, unsigned length) {
  if (length == 0) return;
  acc_ = (acc_ << length) | (code & ((std::uint32_t{1} << length) - 1));
  pending_ += length;
  while (pending_ >= 8) {
    pending_ -= 8;
    const auto byte = static_cast<std::uint8_t>(acc_ >> pending_);
    out_.push_back(byte);
    // A coded 0xFF would read as a marker: the stuffed zero says it is data.
    if (byte == 0xFF) out_.push_back(0x00);
  }
  acc_ &= (std::uint64_t{1} << pending_) - 1;
}

void Bits::flush() {
  // With 101 waiting, this puts 31 in 5 bits and the byte becomes 0xBF. Going through put means
  // that a padded byte of 0xFF gets its stuffed zero too.
  if (pending_ > 0) put((1u << (8 - pending_)) - 1, 8 - pending_);
}

Coder::Coder() {
  unsigned r = 0, c = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    zigzag_[i] = static_cast<std::uint8_t>(r * 8 + c);
    if ((r + c) % 2 == 0) {
      if (c == 7) {
        ++r;
      } else if (r == 0) {
        ++c;
      } else {
        --r;
        ++c;
      }
    } else {
      // At the bottom left corner, r = 7 and c = 0, both edge tests hold. This one has to come
      // first: the walk goes right to (7, 1), where the other would move to row 8.
      if (r == 7) {
        ++c;
      } else if (c == 0) {
        ++r;
      } else {
        ++r;
        --c;
      }
    }
  }
  // The angle step is rounded to float first, so the basis is the same on
  // every machine whatever its double precision does.
  const float step = 3.1415927f * 0.0625f;
  const float c0 = 1.0f / std::sqrt(2.0f);
  for (unsigned u = 0; u < 8; ++u) {
    // The smaller first row makes the basis orthonormal, so fdct_quant needs no further scale
    // factor.
    const float cu = u == 0 ? c0 : 1.0f;
    for (unsigned x = 0; x < 8; ++x) {
      const float angle = static_cast<float>((2 * x + 1) * u) * step;
      basis_[u * 8 + x] = cu / 2.0f * std::cos(angle);
    }
  }
}

// Two passes of 8 products per output take 1024 multiplications against 4096 for the direct double
// sum. A flat block of -128 gives a DC value of -1024; a table entry of 6 turns that into -170.67,
// stored as -171.
std::array<std::int32_t, 64> Coder::fdct_quant(const std::array<float, 64>& samples,
                                               const QuantTable& table) const {
  // Rows first: t = D · S, then F = t · Dᵀ.
  std::array<float, 64> t{};
  for (unsigned u = 0; u < 8; ++u) {
    for (unsigned x = 0; x < 8; ++x) {
      float sum = 0.0f;
      for (unsigned y = 0; y < 8; ++y) sum += basis_[u * 8 + y] * samples[y * 8 + x];
      t[u * 8 + x] = sum;
    }
  }
  std::array<std::int32_t, 64> out{};
  for (unsigned u = 0; u < 8; ++u) {
    for (unsigned v = 0; v < 8; ++v) {
      float sum = 0.0f;
      for (unsigned x = 0; x < 8; ++x) sum += t[u * 8 + x] * basis_[v * 8 + x];
      // std::round takes halves away from zero.
      out[u * 8 + v] =
          static_cast<std::int32_t>(std::round(sum / static_cast<float>(table[u * 8 + v])));
    }
  }
  return out;
}

void Coder::block(Bits& bits, const std::array<std::int32_t, 64>& coeffs, std::int32_t& dc_pred,
                  const HuffTable& dc, const HuffTable& ac) const {
  // The predictor carries over from block to block, so a component's blocks must be coded in scan
  // order with the same dc_pred.
  const std::int32_t diff = coeffs[0] - dc_pred;
  dc_pred = coeffs[0];
  const auto dc_mag = static_cast<std::uint32_t>(std::abs(diff));
  const auto dc_cat = static_cast<unsigned>(std::bit_width(dc_mag));
  bits.put(dc.code[dc_cat], dc.length[dc_cat]);
  // A negative difference is stored as its value plus 2^dc_cat - 1. For -5 the category is 3 and
  // the bits are -5 + 7 = 2, or 010. A difference of 0 has category 0 and adds no bits after its
  // code.
  bits.put(diff >= 0 ? static_cast<std::uint32_t>(diff)
                     : static_cast<std::uint32_t>(diff + (std::int32_t{1} << dc_cat) - 1),
           dc_cat);

  unsigned run = 0;
  for (std::size_t k = 1; k < 64; ++k) {
    // The limit keeps size at 10 or less, the largest AC size that the Annex K tables have a code
    // for.
    const std::int32_t v = std::clamp(coeffs[zigzag_[k]], -1023, 1023);
    if (v == 0) {
      ++run;
      continue;
    }
    // Symbol 0xF0 stands for 16 zeros. A run of 20 before the value 3 gives one 0xF0, then symbol
    // 0x42 and the bits 11. Waiting for a nonzero value keeps trailing zeros out of this loop.
    while (run > 15) {
      bits.put(ac.code[0xF0], ac.length[0xF0]);
      run -= 16;
    }
    const auto mag = static_cast<std::uint32_t>(std::abs(v));
    const auto size = static_cast<unsigned>(std::bit_width(mag));
    const unsigned sym = run * 16 + size;
    bits.put(ac.code[sym], ac.length[sym]);
    bits.put(v > 0 ? mag : (1u << size) - 1 - mag, size);
    run = 0;
  }
  // A nonzero coefficient at position 63 leaves run at 0, and the block then ends without an
  // end-of-block code.
  if (run > 0) bits.put(ac.code[0x00], ac.length[0x00]);
}

}  // namespace qor_media::jpegenc
