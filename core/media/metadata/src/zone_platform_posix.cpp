// The computer's zone through the C library.
#include <time.h>

#include <limits>

#include "floor_div.hpp"
#include "qor/media/metadata/local_time.hpp"
#include "qor/media/metadata/zone.hpp"

namespace qor_media::metadata {
namespace {

std::optional<std::int32_t> to_minutes(std::int64_t seconds) {
  const std::int64_t minutes = seconds / 60;
  if (minutes < std::numeric_limits<std::int32_t>::min() ||
      minutes > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(minutes);
}

}  // namespace

namespace zone_platform {

std::optional<std::int32_t> offset_at_utc(std::int64_t utc_ms) {
  // localtime_r need not look at TZ again; mktime does. Asking first keeps
  // both directions on the same rules when the zone changes.
  ::tzset();
  const time_t t = static_cast<time_t>(floor_div(utc_ms, 1000));
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
  return to_minutes(tm.tm_gmtoff);
}

std::optional<std::int32_t> offset_at_local(std::int64_t naive_ms) {
  const std::int64_t seconds = floor_div(naive_ms, 1000);
  const LocalTime local = LocalTime::from_naive_ms(naive_ms);
  const std::int64_t tm_year = static_cast<std::int64_t>(local.year()) - 1900;
  if (tm_year < std::numeric_limits<int>::min() || tm_year > std::numeric_limits<int>::max())
    return std::nullopt;
  struct tm tm {};
  tm.tm_year = static_cast<int>(tm_year);
  tm.tm_mon = local.month() - 1;
  tm.tm_mday = local.day();
  tm.tm_hour = local.hour();
  tm.tm_min = local.minute();
  tm.tm_sec = local.second();
  tm.tm_isdst = -1;
  // mktime's -1 is also the second before 1970; a successful call always
  // fills in the weekday, a failed one leaves it alone.
  tm.tm_wday = -1;
  const time_t utc = ::mktime(&tm);
  if (utc == static_cast<time_t>(-1) && tm.tm_wday == -1) return std::nullopt;
  return to_minutes(seconds - static_cast<std::int64_t>(utc));
}

}  // namespace zone_platform

std::int32_t SystemZone::offset_at_utc(std::int64_t utc_ms) const {
  return zone_platform::offset_at_utc(utc_ms).value_or(0);
}

std::int32_t SystemZone::offset_at_local(std::int64_t naive_ms) const {
  return zone_platform::offset_at_local(naive_ms).value_or(0);
}

}  // namespace qor_media::metadata
