/*
 * Chooses the moments of a video to look at, picks one frame from them and turns four-byte pixels
 * into packed RGB. The times go to pick_frame, which asks the caller's grab for one frame per time
 * and stops at the first that bright_enough accepts. The functions keep no state between calls.
 */
#include "qor/media/frames/frames.hpp"

#include <algorithm>
#include <cmath>

namespace qor_media::frames {

std::vector<double> frame_times_seconds(bool duration_known, double d) {
  if (!duration_known || !std::isfinite(d) || d <= 0) return {0.0};
  const double t0 = std::min(d / 10, 5.0);
  // The first moment is always looked at, even in a video too short to
  // leave 0.1 s after it: a list without it would give no frame at all.
  std::vector<double> times{t0};
  for (int i = 1; i <= 3; ++i) {
    const double t = t0 + i;
    // A 3 s video gives 0.3, 1.3 and 2.3; 3.3 is not before 2.9, so the list ends there.
    if (!(t < d - 0.1)) break;
    times.push_back(t);
  }
  return times;
}

bool bright_enough(const Rgb& frame) {
  constexpr std::size_t kStep = 97;
  constexpr std::uint64_t kDarkest = 11;
  // The smaller of the stated size and the whole pixels held, so that sampling stays inside the
  // buffer.
  const std::size_t pixels =
      std::min<std::size_t>(std::size_t{frame.width} * frame.height, frame.pixels.size() / 3);
  std::uint64_t sum = 0, samples = 0;
  for (std::size_t i = 0; i < pixels; i += kStep) {
    const std::uint8_t* p = frame.pixels.data() + i * 3;
    sum += std::uint64_t{p[0]} + p[1] + p[2];
    ++samples;
  }
  if (samples == 0) return false;
  // Integer division drops the remainder: a mean of 11.9 still counts as dark.
  return sum / (3 * samples) > kDarkest;
}

std::expected<Rgb, FrameError> pick_frame(std::span<const double> times, const GrabAt& grab) {
  std::optional<Rgb> first;
  for (const double t : times) {
    auto got = grab(t);
    if (!got) {
      // A dark frame already held is preferred to an error, so a later failure gives that frame.
      if (first) return std::move(*first);
      return std::unexpected(got.error());
    }
    if (bright_enough(*got)) return std::move(*got);
    if (!first) first = std::move(*got);
  }
  if (first) return std::move(*first);
  return std::unexpected(FrameError::Failed);
}

std::optional<Rgb> rgb_from_rgbx(std::span<const std::uint8_t> bytes, std::uint64_t width,
                                 std::uint64_t height, std::uint64_t bytes_per_row) {
  // Without the bound on width, 2^62 × 4 would wrap to 0 and pass the stride check; a height of 0
  // would wrap height - 1.
  if (width == 0 || height == 0 || width >= (std::uint64_t{1} << 62)) return std::nullopt;
  const std::uint64_t row_bytes = width * 4;
  if (bytes_per_row < row_bytes) return std::nullopt;
  // The last row needs only its pixels, not the whole stride.
  std::uint64_t before_last = 0;
  if (__builtin_mul_overflow(height - 1, bytes_per_row, &before_last)) return std::nullopt;
  std::uint64_t needed = 0;
  if (__builtin_add_overflow(before_last, row_bytes, &needed) || needed > bytes.size())
    return std::nullopt;
  std::uint64_t out_size = 0;
  if (__builtin_mul_overflow(width * 3, height, &out_size) || width > 0xFFFFFFFFu ||
      height > 0xFFFFFFFFu) {
    return std::nullopt;
  }
  Rgb rgb;
  rgb.width = static_cast<std::uint32_t>(width);
  rgb.height = static_cast<std::uint32_t>(height);
  rgb.pixels.resize(out_size);
  std::uint8_t* out = rgb.pixels.data();
  for (std::uint64_t y = 0; y < height; ++y) {
    const std::uint8_t* row = bytes.data() + y * bytes_per_row;
    for (std::uint64_t x = 0; x < width; ++x, out += 3) {
      out[0] = row[x * 4];
      out[1] = row[x * 4 + 1];
      out[2] = row[x * 4 + 2];
    }
  }
  return rgb;
}

}  // namespace qor_media::frames
