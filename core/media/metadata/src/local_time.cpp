/*
 * Converts between calendar fields and a count of milliseconds since 1970-01-01 00:00, with no
 * time zone applied. Both directions go through a day number computed on years that begin in
 * March, which puts the leap day at the end of the year. Fields given from outside are validated,
 * while a millisecond count is clamped and so always yields a time.
 */
#include <algorithm>

#include "floor_div.hpp"
#include "qor/media/metadata/local_time.hpp"

namespace qor_media::metadata {
namespace {

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::uint32_t days_in_month(std::int64_t y, std::uint32_t m) {
  switch (m) {
    case 2: return is_leap(y) ? 29 : 28;
    case 4:
    case 6:
    case 9:
    case 11: return 30;
    default: return 31;
  }
}

// Clamping bound of `from_naive_ms`: inside the year range on both sides.
constexpr std::int64_t kNaiveLimitMs = 6'000'000'000'000'000'000;

}  // namespace

// Expects a valid month and day. For 1970-01-01 the March-based year is 1969: era 4, year of era
// 369, day of year 306, day of era 135080. 4 * 146097 + 135080 is 719468, and taking off the shift
// leaves 0.
std::int64_t days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day) {
  const std::int64_t y = static_cast<std::int64_t>(year) - (month <= 2 ? 1 : 0);
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * static_cast<std::int64_t>((month + 9) % 12) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  // Shifted so that eras start on 1 March 0000; done in 128 bits because
  // the shift alone could overflow at the very top of the range.
  const __int128 z = static_cast<__int128>(days) + 719468;
  // Division truncates toward zero, so a negative value is first moved down by 146096 to round
  // toward the earlier era.
  const __int128 era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<std::int64_t>(z - era * 146097);                    // [0, 146096]
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const std::int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  CivilDate out;
  out.day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next calendar year.
  out.year = static_cast<std::int64_t>(yoe + era * 400) + (out.month <= 2 ? 1 : 0);
  return out;
}

std::optional<LocalTime> LocalTime::make(std::int32_t year, std::uint32_t month, std::uint32_t day,
                                         std::uint32_t hour, std::uint32_t minute,
                                         std::uint32_t second) {
  if (year < min_year || year > max_year) return std::nullopt;
  // The month is tested before days_in_month, which would give 31 for a month outside 1 to 12.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // A leap second written as 60 is refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  LocalTime t;
  t.year_ = year;
  t.month_ = static_cast<std::uint8_t>(month);
  t.day_ = static_cast<std::uint8_t>(day);
  t.hour_ = static_cast<std::uint8_t>(hour);
  t.minute_ = static_cast<std::uint8_t>(minute);
  t.second_ = static_cast<std::uint8_t>(second);
  return t;
}

LocalTime LocalTime::from_naive_ms(std::int64_t naive) {
  // The clamp keeps the year within about 190 million either way, so the narrowing to 32 bits
  // below loses nothing.
  naive = std::clamp(naive, -kNaiveLimitMs, kNaiveLimitMs);
  const std::int64_t days = floor_div(naive, ms_per_day);
  // Flooring keeps this non-negative before 1970 too: -1 becomes day -1 with 86399999 ms left,
  // which is 23:59:59.999 on 31 December 1969.
  const std::int64_t in_day = naive - days * ms_per_day;
  const CivilDate d = civil_from_days(days);
  LocalTime t;
  t.year_ = static_cast<std::int32_t>(d.year);
  t.month_ = static_cast<std::uint8_t>(d.month);
  t.day_ = static_cast<std::uint8_t>(d.day);
  t.hour_ = static_cast<std::uint8_t>(in_day / 3'600'000);
  t.minute_ = static_cast<std::uint8_t>(in_day / 60'000 % 60);
  t.second_ = static_cast<std::uint8_t>(in_day / 1000 % 60);
  t.ms_ = static_cast<std::uint16_t>(in_day % 1000);
  return t;
}

LocalTime LocalTime::with_ms(std::uint16_t ms) const {
  LocalTime t = *this;
  // Larger values are capped so that the milliseconds never spill into the seconds.
  t.ms_ = std::min<std::uint16_t>(ms, 999);
  return t;
}

// Undoes from_naive_ms for counts inside its clamp.
std::int64_t LocalTime::naive_ms() const {
  return days_from_civil(year_, month_, day_) * ms_per_day + hour_ * 3'600'000LL +
         minute_ * 60'000LL + second_ * 1000LL + ms_;
}

}  // namespace qor_media::metadata
