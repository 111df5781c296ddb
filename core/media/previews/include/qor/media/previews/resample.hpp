#pragma once
// Turning a picture upright and shrinking it.

#include <cstdint>
#include <utility>

#include "qor/media/previews/rgb.hpp"

namespace qor_media::previews {

// Applies an EXIF orientation (2..8) to the pixels; any other value gives
// an unchanged copy. 5 to 8 swap width and height.
Rgb orient(const Rgb& picture, std::uint32_t orientation);

// Exact area averaging down to max(width, 1) × max(height, 1) when either
// is below the picture's size; otherwise an unchanged copy (never enlarges).
Rgb shrink(const Rgb& picture, std::uint32_t width, std::uint32_t height);

// The size whose long side is `limit` when the picture's long side exceeds
// it (each side rounded up, at least 1); otherwise the picture's own size.
std::pair<std::uint32_t, std::uint32_t> fit_within(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t limit);

}  // namespace qor_media::previews
