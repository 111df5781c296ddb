#pragma once
// Calendar arithmetic and wall-clock times without a zone.
//
// Days are counted in the proleptic Gregorian calendar with 1970-01-01 as
// day 0; days and times before 1970 are negative and split by floor
// division, so every day has one count and every count one day. Phones and
// drives compute the same counts.

#include <cstdint>
#include <optional>

namespace qor_media::metadata {

inline constexpr std::int64_t ms_per_day = 86'400'000;

// The day count of a date (any month and day are taken arithmetically; a
// valid date gives its one count).
std::int64_t days_from_civil(std::int32_t year, std::uint32_t month, std::uint32_t day);

struct CivilDate {
  std::int64_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// The date of a day count; the inverse of `days_from_civil`.
CivilDate civil_from_days(std::int64_t days);

// A wall-clock time without zone. Only `make`, `from_naive_ms` and the
// parsers build one, so each holds a real calendar date and time of day.
class LocalTime {
 public:
  // Years a LocalTime may have: far beyond any capture, and small enough
  // that `naive_ms` always fits 64 bits.
  static constexpr std::int32_t min_year = -200'000'000;
  static constexpr std::int32_t max_year = 200'000'000;

  // 1970-01-01 00:00:00.000.
  LocalTime() = default;

  // The time with ms 0, or nothing when the month, day, hour, minute or
  // second is out of range (29 February only in leap years).
  static std::optional<LocalTime> make(std::int32_t year, std::uint32_t month, std::uint32_t day,
                                       std::uint32_t hour, std::uint32_t minute,
                                       std::uint32_t second);

  // The wall-clock time that `naive` ms since 1970 denote when read as if
  // they were UTC. Values beyond the year range are clamped to it.
  static LocalTime from_naive_ms(std::int64_t naive);

  // The same time with these milliseconds (at most 999; more reads as 999).
  LocalTime with_ms(std::uint16_t ms) const;

  // The time read as if it were UTC, in ms since 1970.
  std::int64_t naive_ms() const;

  std::int32_t year() const { return year_; }
  std::uint8_t month() const { return month_; }
  std::uint8_t day() const { return day_; }
  std::uint8_t hour() const { return hour_; }
  std::uint8_t minute() const { return minute_; }
  std::uint8_t second() const { return second_; }
  std::uint16_t ms() const { return ms_; }

  friend bool operator==(const LocalTime&, const LocalTime&) = default;

 private:
  std::int32_t year_ = 1970;
  std::uint8_t month_ = 1;
  std::uint8_t day_ = 1;
  std::uint8_t hour_ = 0;
  std::uint8_t minute_ = 0;
  std::uint8_t second_ = 0;
  std::uint16_t ms_ = 0;
};

}  // namespace qor_media::metadata
