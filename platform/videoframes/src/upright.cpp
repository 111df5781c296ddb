/*
 * Turns a decoded RGB picture upright by copying its pixels to the places a display matrix gives
 * them. Four coefficients are reduced to -1, 0 or 1; if they form a quarter turn or mirror image,
 * they pick the target column and row, otherwise the picture comes back unchanged.
 */
#include <cmath>
#include <cstddef>
#include <cstring>
#include <utility>

#include "qor/videoframes/video_file.hpp"

namespace qor_videoframes {
namespace {

// -1, 0 or 1 when the 16.16 value is that, within rounding; 2 otherwise.
int unit_sign(std::int32_t v) {
  constexpr std::int32_t kOne = 1 << 16;
  constexpr std::int32_t kSlack = 64;
  // 65530 is 6 away from 65536 and gives 1; 32768, a half, gives 2.
  if (std::abs(v) <= kSlack) return 0;
  if (std::abs(v - kOne) <= kSlack) return 1;
  if (std::abs(v + kOne) <= kSlack) return -1;
  return 2;
}

// Where a stored coordinate lands along one screen axis for a coefficient
// of -1, 0 or 1.
std::size_t along(int sign, std::size_t v, std::size_t extent) {
  if (sign == 1) return v;
  // Mirrored within the extent: of 4 columns, 1 becomes 2. This keeps results from 0 up without
  // the matrix's offsets.
  if (sign == -1) return extent - 1 - v;
  return 0;
}

}  // namespace

Picture upright(Picture picture, const DisplayMatrix& m) {
  const int a = unit_sign(m[0]), b = unit_sign(m[1]), c = unit_sign(m[3]), d = unit_sign(m[4]);
  const bool straight = a != 0 && a != 2 && d != 0 && d != 2 && b == 0 && c == 0;
  const bool turned = b != 0 && b != 2 && c != 0 && c != 2 && a == 0 && d == 0;
  if (!straight && !turned) return picture;
  if (a == 1 && d == 1) return picture;
  const std::size_t w = picture.width, h = picture.height;
  if (w == 0 || h == 0 || picture.rgb.size() < w * h * 3) return picture;

  Picture out;
  out.width = turned ? picture.height : picture.width;
  out.height = turned ? picture.width : picture.height;
  out.rgb.resize(w * h * 3);
  const std::size_t out_w = out.width;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = picture.rgb.data() + y * w * 3;
    for (std::size_t x = 0; x < w; ++x) {
      // One term of each sum is 0. With b = 1, c = -1 and a 3 × 2 picture, pixel (0, 0) lands at
      // (1, 0), the top right of the 2 × 3 result.
      const std::size_t ox = along(a, x, w) + along(c, y, h);
      const std::size_t oy = along(b, x, w) + along(d, y, h);
      std::memcpy(out.rgb.data() + (oy * out_w + ox) * 3, row + x * 3, 3);
    }
  }
  return out;
}

}  // namespace qor_videoframes
