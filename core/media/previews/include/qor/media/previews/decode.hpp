#pragma once
// JPEG photos decoded at the smallest reduced scale that still covers a
// preview size, so a 48-megapixel photo is never decoded whole for a
// 1600-pixel preview.

#include <cstdint>
#include <filesystem>
#include <span>

#include "qor/media/previews/rgb.hpp"

namespace qor_media::previews {

// Pictures larger than this get no preview: decoding them would take
// gigabytes in every preview thread.
inline constexpr std::uint64_t kMaxPreviewPixels = 150'000'000;

// The scale factors a decode may use: any the decoder offers (1/8 steps),
// or only 1, 1/2, 1/4 and 1/8.
enum class ScaleSteps { any, halvings };

// Decoded so that both sides are at least ceil(side × largest / long side)
// when the long side exceeds `largest`; the picture may come back larger.
Result<Rgb> decode_jpeg(const std::filesystem::path& path, std::uint32_t largest);

// The same on bytes in memory.
Result<Rgb> decode_jpeg_bytes(std::span<const std::uint8_t> jpeg, std::uint32_t largest,
                              ScaleSteps steps = ScaleSteps::any);

}  // namespace qor_media::previews
