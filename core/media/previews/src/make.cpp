/*
 * Turns a photo, a decoded frame or an existing large preview into JPEG bytes, and stores such
 * bytes under the photo's hash. Photos and frames both pass through previews_from_rgb, which
 * shrinks, turns and encodes; write_preview is a separate step, so the caller decides what to
 * record after each write.
 */
#include "qor/media/previews/make.hpp"

#include "qor/media/jpegenc/jpegenc.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/media/previews/decode.hpp"
#include "qor/media/previews/resample.hpp"

namespace qor_media::previews {
namespace {

Result<std::vector<std::uint8_t>> encode(const Rgb& picture) {
  auto bytes = qor_media::jpegenc::encode_rgb(picture.width, picture.height, picture.pixels,
                                              kPreviewQuality);
  if (!bytes) return std::unexpected(IndexError(IndexError::Invalid{"preview size"}));
  return std::move(*bytes);
}

Rgb shrink_within(const Rgb& picture, std::uint32_t limit) {
  const auto [w, h] = fit_within(picture.width, picture.height, limit);
  return shrink(picture, w, h);
}

}  // namespace

// The small picture is made from the large one, which is already turned, so the orientation is
// applied once. Both are encoded before anything is returned: a caller gets the pair or an error.
// The size check divides the byte count instead of multiplying the sides, which cannot overflow:
// 300 bytes at width 10 hold 10 rows.
Result<std::vector<PreviewBytes>> previews_from_rgb(const Rgb& picture, std::uint32_t orientation) {
  // A frame source could hand over fewer bytes than its size says.
  if (picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() / 3 / picture.width < picture.height) {
    return std::unexpected(IndexError(IndexError::Invalid{"preview size"}));
  }
  const Rgb large = orient(shrink_within(picture, kLargeSize), orientation);
  const Rgb small = shrink_within(large, kSmallSize);
  auto large_jpeg = encode(large);
  if (!large_jpeg) return std::unexpected(large_jpeg.error());
  auto small_jpeg = encode(small);
  if (!small_jpeg) return std::unexpected(small_jpeg.error());
  std::vector<PreviewBytes> out;
  out.push_back({kLargeSize, std::move(*large_jpeg)});
  out.push_back({kSmallSize, std::move(*small_jpeg)});
  return out;
}

Result<std::vector<PreviewBytes>> make_from_jpeg(const std::filesystem::path& photo,
                                                 std::uint32_t orientation,
                                                 const OrientationLookup& lookup) {
  // Zero means the orientation is not known yet. A lookup, when given, replaces reading the file's
  // metadata, and if it finds nothing the photo counts as upright (1).
  if (orientation == 0) {
    const std::optional<std::uint32_t> found =
        lookup ? lookup(photo)
               : std::optional<std::uint32_t>(qor_media::metadata::read_facts(photo).orientation);
    orientation = found.value_or(1);
  }
  auto picture = decode_jpeg(photo, kLargeSize);
  if (!picture) return std::unexpected(picture.error());
  return previews_from_rgb(*picture, orientation);
}

// Takes no orientation because the large preview was turned before it was written.
Result<std::vector<std::uint8_t>> make_small_from_large(const std::filesystem::path& large) {
  auto picture = decode_jpeg(large, kSmallSize);
  if (!picture) return std::unexpected(picture.error());
  return encode(shrink_within(*picture, kSmallSize));
}

Result<std::uint64_t> write_preview(const qor_files::SafeFs& fs,
                                    const std::filesystem::path& previews_folder,
                                    const Hash32& hash, std::uint32_t size,
                                    std::span<const std::uint8_t> jpeg) {
  const auto path = preview_path(previews_folder, hash, size);
  // The hash's first two characters name a subfolder, which may not exist yet.
  if (auto r = fs.create_dir_all(path.parent_path()); !r) return std::unexpected(r.error());
  const std::string_view bytes(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  if (auto r = fs.write_replace_unflushed(path, bytes); !r) return std::unexpected(r.error());
  return jpeg.size();
}

}  // namespace qor_media::previews
