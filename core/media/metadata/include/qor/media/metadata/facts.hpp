#pragma once
// The facts of one photo or video, read once as it enters the library:
// kind, MIME type, size, orientation, length, place and raw dates.
//
// The bytes come from phones, cameras and strangers' files. Nothing here
// fails: whatever cannot be read is absent. Only heads and metadata are
// read, through 8 KiB buffers, at most 4 MiB of a CR3 file and a movie's
// "moov" box up to 64 MiB.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qor/media/metadata/byte_source.hpp"
#include "qor/media/metadata/capture.hpp"
#include "qor/media/metadata/exif.hpp"

namespace qor_media::metadata {

// Stored as these numbers in the index.
enum class MediaKind : std::uint8_t { Photo = 1, Video = 2, Raw = 3 };

struct FileFacts {
  std::optional<std::int64_t> lat_e7;  // 1e-7 degree, north positive; with lon_e7 or not at all
  std::optional<std::int64_t> lon_e7;  // east positive
  std::optional<std::uint64_t> duration_ms;
  qor_media::metadata::FileDates dates;
  std::optional<std::uint32_t> width;  // as stored, before orientation
  std::optional<std::uint32_t> height;
  std::optional<std::string_view> mime;  // static texts
  std::optional<std::string_view> ext;   // without a dot
  std::optional<std::uint16_t> orientation;
  MediaKind media = MediaKind::Photo;
};

struct CameraTags {
  std::optional<std::string> make;
  std::optional<std::string> model;
  std::optional<std::string> serial;
  friend bool operator==(const CameraTags&, const CameraTags&) = default;
};

// The facts of a file, guided by its own extension.
FileFacts read_facts(const std::filesystem::path& path);
// The same, with the extension of `name` (for files whose own names carry
// none, like part files).
FileFacts read_facts_named(const std::filesystem::path& path, std::string_view name);
// The same, with an extension given (without a dot; empty for none).
FileFacts read_facts_ext(const std::filesystem::path& path, std::string_view ext);
// The same, from bytes already in hand (a small file read whole while it
// was hashed), with the extension of `path`.
FileFacts read_facts(ByteSource& src, const std::filesystem::path& path);

// EXIF facts (dates, GPS, orientation, size) of the primary image into
// `facts`; nothing is set when no EXIF is found.
void read_exif(const std::filesystem::path& path, FileFacts& facts);
void read_exif(ByteSource& src, FileFacts& facts);

// The (width, height) of a JPEG's first frame header.
std::optional<std::pair<std::uint32_t, std::uint32_t>> jpeg_frame_size(ByteSource& src);

// A camera's make, model and serial from a file's first bytes; `ending` is
// the file's extension, lower case, without a dot.
std::optional<CameraTags> camera_tags(std::span<const std::uint8_t> head, std::string_view ending);

// --- The steps above, for tests and fuzzing.

// The first text of an ASCII field, invalid UTF-8 replaced.
std::optional<std::string> ascii(const exif::Tiff& tiff, const exif::Field* field);

// A date tag with its sub-second and offset tags (both in the Exif IFD).
std::optional<qor_media::metadata::ExifStamp> stamp(const exif::Tiff& tiff, exif::Ifd date_ifd,
                                                    std::uint16_t date_tag,
                                                    std::uint16_t subsec_tag,
                                                    std::uint16_t offset_tag);

// A GPS coordinate in 1e-7 degree from its degrees/minutes/seconds field
// and reference letter field; negative when the reference starts with
// `negative`.
std::optional<std::int64_t> dms_e7(const exif::Tiff& tiff, std::uint16_t value_tag,
                                   std::uint16_t ref_tag, char negative);

// GPSDateStamp and GPSTimeStamp as ms since 1970, UTC.
std::optional<std::int64_t> gps_time_ms(const exif::Tiff& tiff);

// The ASCII fields of a CR3 file's CMT boxes as (tag, text) pairs, in the
// order they were read.
std::vector<std::pair<std::uint16_t, std::string>> cr3_ascii_fields(
    std::span<const std::uint8_t> bytes);

// The date stamps of a CR3 file's first bytes into `facts`.
void read_cr3(std::span<const std::uint8_t> bytes, FileFacts& facts);

// The largest part of a CR3 file read.
inline constexpr std::uint64_t max_cr3_bytes = 4ull << 20;

}  // namespace qor_media::metadata
