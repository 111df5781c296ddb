/*
 * Turns pictures upright and shrinks them by area averaging, in integer arithmetic throughout. A
 * shrink first computes the overlap weights of each axis, then averages along the rows into an
 * intermediate picture and down its columns into the result. fit_within gives callers the target
 * size that keeps the proportions.
 */
#include <algorithm>
#include <limits>

#include "qor/media/previews/resample.hpp"

namespace qor_media::previews {
namespace {

// For each target pixel of one axis, the source pixels it overlaps and by
// how much: in units where the source axis is S × T long, target pixel k
// covers [k·S, (k+1)·S) and source pixel i covers [i·T, (i+1)·T). The
// weights of one target pixel add up to S.
struct Axis {
  std::vector<std::uint32_t> first;   // per target pixel
  std::vector<std::uint32_t> offset;  // into weights, per target pixel and one past the end
  std::vector<std::uint64_t> weights;
};

// With 5 source and 2 target pixels, target 0 covers [0, 5) and takes pixels 0, 1 and 2 with
// weights 2, 2 and 1; target 1 takes pixels 2, 3 and 4 with 1, 2 and 2. The shared pixel 2 is
// split between them, and offset becomes 0, 3, 6.
Axis weights(std::uint64_t source, std::uint64_t target) {
  Axis a;
  a.first.reserve(target);
  a.offset.reserve(target + 1);
  a.offset.push_back(0);
  for (std::uint64_t k = 0; k < target; ++k) {
    const std::uint64_t lo = k * source, hi = (k + 1) * source;
    // Rounding hi up and stepping back one leaves out a pixel that only begins at hi: from 4 to 2,
    // target 0 ends at 4 and its last pixel is 1, not 2.
    const std::uint64_t first = lo / target, last = (hi + target - 1) / target - 1;
    a.first.push_back(static_cast<std::uint32_t>(first));
    for (std::uint64_t i = first; i <= last; ++i) {
      a.weights.push_back(std::min(target * (i + 1), hi) - std::max(target * i, lo));
    }
    a.offset.push_back(static_cast<std::uint32_t>(a.weights.size()));
  }
  return a;
}

}  // namespace

// Walks the target and looks up the source pixel for each place, so every target pixel is written
// once. Values outside 2 to 8 give an unchanged copy. For 6, a 3×2 picture becomes 2×3 and its
// bottom left pixel (x 0, y 1) lands at the top left.
Rgb orient(const Rgb& in, std::uint32_t orientation) {
  if (orientation < 2 || orientation > 8) return in;
  const std::uint32_t W = in.width, H = in.height;
  const bool swap = orientation >= 5;
  Rgb out;
  out.width = swap ? H : W;
  out.height = swap ? W : H;
  out.pixels.resize(std::size_t{W} * H * 3);
  for (std::uint32_t r = 0; r < out.height; ++r) {
    for (std::uint32_t c = 0; c < out.width; ++c) {
      std::uint32_t x = 0, y = 0;
      switch (orientation) {
        case 2: x = W - 1 - c, y = r; break;
        case 3: x = W - 1 - c, y = H - 1 - r; break;
        case 4: x = c, y = H - 1 - r; break;
        case 5: x = r, y = c; break;
        case 6: x = r, y = H - 1 - c; break;
        case 7: x = W - 1 - r, y = H - 1 - c; break;
        default: x = W - 1 - r, y = c; break;  // 8
      }
      const std::uint8_t* s = in.pixels.data() + (std::size_t{y} * W + x) * 3;
      std::uint8_t* d = out.pixels.data() + (std::size_t{r} * out.width + c) * 3;
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
    }
  }
  return out;
}

Rgb shrink(const Rgb& in, std::uint32_t width, std::uint32_t height) {
  // Without a side to reduce, the picture comes back as it is; a target side of 0 is raised to 1
  // below.
  if (in.width == 0 || in.height == 0 || !(width < in.width || height < in.height)) return in;
  const std::uint32_t tw = std::max<std::uint32_t>(width, 1),
                      th = std::max<std::uint32_t>(height, 1);
  const std::uint32_t sw = in.width, sh = in.height;
  const Axis ax = weights(sw, tw), ay = weights(sh, th);

  // Horizontal: each source row to the target width, kept ×256 in 32 bits.
  std::vector<std::uint32_t> mid(std::size_t{tw} * sh * 3);
  for (std::uint32_t y = 0; y < sh; ++y) {
    const std::uint8_t* row = in.pixels.data() + std::size_t{y} * sw * 3;
    std::uint32_t* out = mid.data() + std::size_t{y} * tw * 3;
    for (std::uint32_t k = 0; k < tw; ++k) {
      std::uint64_t sum[3] = {0, 0, 0};
      const std::uint8_t* s = row + std::size_t{ax.first[k]} * 3;
      for (std::uint32_t j = ax.offset[k]; j < ax.offset[k + 1]; ++j, s += 3) {
        const std::uint64_t w = ax.weights[j];
        sum[0] += w * s[0], sum[1] += w * s[1], sum[2] += w * s[2];
      }
      for (int c = 0; c < 3; ++c) {
        // The weights add up to sw, so this division gives the average; the factor 256 keeps its
        // fraction for the second pass. A full 255 becomes 65280.
        out[k * 3 + c] = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(256 * sum[c] / sw, std::numeric_limits<std::uint32_t>::max()));
      }
    }
  }

  // Vertical: rows of the intermediate into each target row.
  Rgb out;
  out.width = tw;
  out.height = th;
  out.pixels.resize(std::size_t{tw} * th * 3);
  std::vector<std::uint64_t> acc(std::size_t{tw} * 3);
  for (std::uint32_t k = 0; k < th; ++k) {
    std::fill(acc.begin(), acc.end(), 0);
    std::uint32_t y = ay.first[k];
    for (std::uint32_t j = ay.offset[k]; j < ay.offset[k + 1]; ++j, ++y) {
      const std::uint64_t w = ay.weights[j];
      const std::uint32_t* src = mid.data() + std::size_t{y} * tw * 3;
      for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += w * src[i];
    }
    std::uint8_t* dst = out.pixels.data() + std::size_t{k} * tw * 3;
    for (std::size_t i = 0; i < acc.size(); ++i) {
      // Dividing by sh leaves the average still ×256, and adding 128 rounds it to the nearest:
      // 25728, which is 100.5, becomes 101.
      dst[i] = static_cast<std::uint8_t>(std::min<std::uint64_t>((acc[i] / sh + 128) / 256, 255));
    }
  }
  return out;
}

// Rounds up, so a thin side does not vanish: 10000×1 within 100 gives 100×1. A picture that
// already fits keeps its size.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t limit) {
  const std::uint64_t long_side = std::max(width, height);
  if (long_side <= limit) return {width, height};
  const auto side = [&](std::uint64_t s) {
    return static_cast<std::uint32_t>(
        std::max<std::uint64_t>(1, (s * limit + long_side - 1) / long_side));
  };
  return {side(width), side(height)};
}

}  // namespace qor_media::previews
