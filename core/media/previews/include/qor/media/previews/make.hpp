#pragma once
// The two previews of a photo: decoded at reduced scale, shrunk, turned
// upright and written by the project's own JPEG encoder at quality 80.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "qor/files/safe_fs.hpp"
#include "qor/media/previews/names.hpp"
#include "qor/media/previews/rgb.hpp"

namespace qor_media::previews {

inline constexpr std::uint32_t kPreviewQuality = 80;

struct PreviewBytes {
  std::uint32_t size = 0;  // kLargeSize or kSmallSize, whatever the real size
  std::vector<std::uint8_t> jpeg;
};

// The EXIF orientation of a photo file, none when it has none. Without one,
// the media facts reader is asked.
using OrientationLookup = std::function<std::optional<std::uint32_t>(const std::filesystem::path&)>;

// [large, small]: the large shrunk to 1600 then turned upright, the small
// shrunk to 320 from the upright large.
Result<std::vector<PreviewBytes>> previews_from_rgb(const Rgb& picture, std::uint32_t orientation);

// Orientation 0 means not known: it is looked up in the file (1 when the
// lookup finds none).
Result<std::vector<PreviewBytes>> make_from_jpeg(const std::filesystem::path& photo,
                                                 std::uint32_t orientation,
                                                 const OrientationLookup& lookup = {});

// The small preview made from a large one, which is already upright.
Result<std::vector<std::uint8_t>> make_small_from_large(const std::filesystem::path& large);

// Writes the file without flushing (previews can be made again); the byte
// count.
Result<std::uint64_t> write_preview(const qor_files::SafeFs& fs,
                                    const std::filesystem::path& previews_folder,
                                    const Hash32& hash, std::uint32_t size,
                                    std::span<const std::uint8_t> jpeg);

}  // namespace qor_media::previews
