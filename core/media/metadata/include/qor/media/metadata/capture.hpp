#pragma once
// One capture time for every photo and video.
//
// The library sorts, files into year and month folders, and groups trips by
// this time. It is picked from the date facts read from the file, the times
// supplied with it, and the time of intake, in fixed priority, and only
// within a plausibility window. Two readings that differ by a whole number
// of quarter hours (up to 14 hours) are taken as one moment seen in two
// zones, not two moments.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "qor/library/incoming/part_capture.hpp"
#include "qor/media/metadata/local_time.hpp"
#include "qor/media/metadata/zone.hpp"

namespace qor_media::metadata {

// Where a capture time came from; stored in the index.
namespace source {
inline constexpr std::uint8_t original_own_offset = 1;  // DateTimeOriginal with its offset tag
inline constexpr std::uint8_t original_gps_offset =
    2;  // DateTimeOriginal, offset from the GPS time
inline constexpr std::uint8_t original_zone_offset =
    3;  // DateTimeOriginal, supplied offset or zone rules
inline constexpr std::uint8_t digitized_or_modified = 4;
inline constexpr std::uint8_t supplied_taken = 5;
inline constexpr std::uint8_t supplied_mtime = 6;
inline constexpr std::uint8_t intake = 7;  // also no time at all
inline constexpr std::uint8_t movie_creation_text = 11;
inline constexpr std::uint8_t movie_header = 12;
}  // namespace source

// The plausibility window: 1990-01-01 up to 48 hours after now, while the
// clock reads a time in [2026-01-01, 2036-01-01); with a clock outside that,
// up to 2036-01-01, and the clock itself is no capture time.
inline constexpr std::int64_t window_start_ms = 631'152'000'000;
inline constexpr std::int64_t clock_plausible_from_ms = 1'767'225'600'000;
inline constexpr std::int64_t clock_plausible_until_ms = 2'082'758'400'000;
inline constexpr std::int64_t future_allowance_ms = 172'800'000;

bool clock_is_plausible(std::int64_t now_ms);
std::int64_t window_end_ms(std::int64_t now_ms);
bool in_window(std::int64_t t_ms, std::int64_t now_ms);

// One EXIF date tag with its sub-second and offset tags, as read.
struct ExifStamp {
  std::string date;
  std::optional<std::string> subsec;
  std::optional<std::string> offset;
};

// The raw date facts of one file.
struct FileDates {
  struct Nothing {};
  struct Exif {
    std::optional<std::int64_t> gps_ms;  // GPSDateStamp + GPSTimeStamp, UTC
    std::optional<ExifStamp> taken;      // DateTimeOriginal
    std::optional<ExifStamp> digitized;  // DateTimeDigitized
    std::optional<ExifStamp> modified;   // DateTime
  };
  struct QuickTime {
    std::optional<std::int64_t> created_ms;    // movie header, UTC
    std::optional<std::string> creation_text;  // creation-date metadata
  };
  std::variant<Nothing, Exif, QuickTime> facts;
};

struct Capture {
  std::optional<std::int32_t> offset_min;  // absent only with date_unknown
  std::int64_t utc_ms = 0;
  LocalTime local;
  bool gps_corrected = false;
  bool date_unknown = false;
  std::uint8_t source = source::intake;

  // (year, month) folder names: "2024", "05"; "unknown-date", "00".
  std::pair<std::string, std::string> folders() const;

  friend bool operator==(const Capture&, const Capture&) = default;
};

// The source codes an EXIF stamp's result gets by how its offset was found.
struct StampSources {
  std::uint8_t own_offset;
  std::uint8_t gps_offset;
  std::uint8_t zone_offset;
};

// What one resolve works with. The zone rules must outlive it.
class Ctx {
 public:
  Ctx(qor_library::incoming::PartCapture supplied, const ZoneRules& zone, std::int64_t now_ms)
      : supplied_(supplied), zone_(zone), now_ms_(now_ms) {}

  bool valid(std::int64_t t_ms) const { return in_window(t_ms, now_ms_); }

  // The capture an EXIF stamp gives, or nothing when its date is unreadable
  // or outside the window.
  std::optional<Capture> exif(const ExifStamp& stamp, std::optional<std::int64_t> gps_ms,
                              StampSources codes) const;

  // The capture at a UTC moment, its offset supplied or from the zone.
  Capture capture_at(std::int64_t utc_ms, std::uint8_t source) const;

 private:
  qor_library::incoming::PartCapture supplied_;
  const ZoneRules& zone_;
  std::int64_t now_ms_;
};

// The capture time of one file. Never fails: with nothing usable and an
// implausible clock the result is marked date_unknown.
Capture resolve(const FileDates& dates, const qor_library::incoming::PartCapture& supplied,
                std::int64_t now_ms, const ZoneRules& zone);

}  // namespace qor_media::metadata
