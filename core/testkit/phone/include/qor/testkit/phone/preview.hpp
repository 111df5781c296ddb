#pragma once
// The large preview a phone sends beside a photo when the computer asks
// for one: the picture decoded by FFmpeg's libraries from the phone's
// file, shrunk to at most 1600 pixels on its long side and written as a
// JPEG by the engine's own preview maker. A picture FFmpeg cannot decode
// here (HEIC with FFmpeg 5.1, broken bytes) gives nothing: the phone then
// sends the photo without its preview.
//
//   if (auto jpeg = phone_preview(file.path)) ...   // the JPEG's bytes

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace qor_testkit::phone {

// The largest preview a phone sends: the largest one the computer hands
// on to its family's other devices.
inline constexpr std::uint64_t kMaxPreviewBytes = 4 * 1024 * 1024;

// Still pictures only (PNG, WebP, GIF, BMP, TIFF and JPEG files); nothing
// for any other file, a decoding failure or a preview over the limit.
std::optional<std::vector<std::uint8_t>> phone_preview(const std::filesystem::path& photo);

}  // namespace qor_testkit::phone
