#pragma once
// Date texts as cameras, phones and movie files write them. Every text comes
// out of a file: these accept any bytes of any length and give nothing for
// what they cannot read.

#include <cstdint>
#include <optional>
#include <string_view>

#include "qor/media/metadata/local_time.hpp"

namespace qor_media::metadata {

// "YYYY:MM:DD HH:MM:SS" (EXIF) or "YYYY-MM-DDTHH:MM:SS", the date separator
// the same twice; trailing NULs and spaces dropped, anything after the
// seconds ignored. Milliseconds are 0.
std::optional<LocalTime> parse_date_time(std::string_view text);

// "Z", "+HH:MM", "-HH:MM", "+HHMM" or "-HHMM" within 14 hours, as minutes
// east of UTC; NULs and spaces around it are ignored.
std::optional<std::int32_t> parse_offset(std::string_view text);

// The first three digits of a fraction of a second as milliseconds ("5" is
// 500, "0427" is 42).
std::optional<std::uint16_t> parse_subsec(std::string_view text);

struct AppleDate {
  LocalTime local;  // with its milliseconds
  std::int32_t offset_min = 0;
  friend bool operator==(const AppleDate&, const AppleDate&) = default;
};

// A movie's creation-date text: a date and time, an optional fraction after
// ".", and an offset, which must be there.
std::optional<AppleDate> parse_apple_date(std::string_view text);

// Exactly two or three ASCII digits as a number.
std::optional<std::uint32_t> num(std::string_view text);

}  // namespace qor_media::metadata
