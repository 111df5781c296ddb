#pragma once
// The rows of table `photos`: one per photo content the library knows, held
// here, known from another computer, missing or deleted here. Reading and
// writing go through `Index`'s methods; this header holds the row, its
// codes and the one reader of a whole row.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qor/library/index/sqlite.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::index {

// Where the photo is, as far as this library knows.
namespace photo_status {
inline constexpr std::uint8_t kHere = 1;
inline constexpr std::uint8_t kElsewhere = 2;
inline constexpr std::uint8_t kMissing = 3;
inline constexpr std::uint8_t kDeletedHere = 4;
}  // namespace photo_status

// Where the photo came from.
namespace photo_source {
inline constexpr std::uint8_t kPhone = 1;
inline constexpr std::uint8_t kComputer = 2;
inline constexpr std::uint8_t kCamera = 4;
}  // namespace photo_source

namespace photo_media {
// Every other value is a still picture.
inline constexpr std::uint8_t kVideo = 2;
}  // namespace photo_media

struct PhotoRow {
  qor_record::ids::Hash32 hash;
  // Stored saturated at INT64_MAX; a negative stored value reads as 0.
  std::uint64_t size = 0;
  std::optional<qor_record::ids::PersonId> person;
  std::optional<qor_record::ids::DeviceId> source_device;
  std::uint8_t source = 0;
  std::uint8_t media = 0;
  std::optional<std::string> mime;
  std::string original_name;
  // UTC milliseconds.
  std::optional<std::int64_t> capture_ms;
  // "YYYY-MM-DDTHH:MM:SS.mmm" in the capture's own time zone.
  std::optional<std::string> capture_local;
  std::optional<std::int32_t> capture_offset_min;
  // The date resolver's code of the evidence behind `capture_ms`.
  std::uint8_t capture_source = 0;
  std::optional<std::int64_t> lat_e7;
  std::optional<std::int64_t> lon_e7;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  // Stored saturated at INT64_MAX; a negative stored value reads as 0.
  std::optional<std::uint64_t> duration_ms;
  std::int64_t received_ms = 0;
  std::uint8_t status = 0;
  bool gps_corrected = false;

  bool operator==(const PhotoRow&) const = default;
};

// The columns of a whole row, in `PhotoRow`'s order. Every query that gives
// whole rows names exactly these: the position of `gps_corrected` in the
// table differs between created and upgraded files, so `SELECT *` would
// read the wrong columns.
inline constexpr std::string_view kPhotoColumns =
    "hash, size, person, source_device, source, media, mime, original_name, capture_ms, "
    "capture_local, "
    "capture_offset_min, capture_source, lat_e7, lon_e7, width, height, duration_ms, received_ms, "
    "status, "
    "gps_corrected";
inline constexpr int kPhotoColumnCount = 20;

// The row held by the `kPhotoColumnCount` result columns starting at
// `first`. A hash that is not 32 bytes reads as 32 zero bytes, a person or
// device of the wrong length as none. Fails with `IndexError::Sqlite` when
// a code, the offset, the width or the height does not fit its field.
Result<PhotoRow> photo_row(const Statement& st, int first = 0);

// Photos here of one device.
struct DeviceTotal {
  qor_record::ids::DeviceId device;
  std::uint64_t count = 0;
  std::int64_t latest_received_ms = 0;

  bool operator==(const DeviceTotal&) const = default;
};

// A number of photos (or copies) and their bytes.
struct PhotoTotals {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;

  bool operator==(const PhotoTotals&) const = default;
};

}  // namespace qor_library::index
