#pragma once
// Turning one event into one line of the app log (before scrubbing):
//   2025-03-05 14:07:09Z  INFO qor_files: message key="text" n=3
// All dates are UTC.

#include <cstdint>
#include <string>
#include <string_view>

#include "qor/applog/event.hpp"

namespace qor_applog {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

inline constexpr std::uint64_t kMsPerDay = 86'400'000;

// Days since 1970-01-01 of a date; a day past the month's end runs on into
// the next month.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
CivilDate civil_from_days(std::int64_t days);

// "2025-03-05 14:07:09Z" for a wall time in ms since the epoch.
std::string format_timestamp(std::uint64_t wall_ms);

// A text value in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quote_text(std::string_view value);

// The whole line, ending in a line feed.
std::string format_line(const Event& event, std::uint64_t wall_ms);

}  // namespace qor_applog
