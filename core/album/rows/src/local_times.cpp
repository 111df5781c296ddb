/*
 * Turns an instant into a local calendar date by shifting it by the photo's offset and reading the
 * result as if it were UTC. The date, month and day methods all go through local_ms, so they agree
 * on the offset and on what happens at the ends of the range.
 */
#include "qor/album/rows/local_times.hpp"

#include <cstdio>
#include <limits>

#include "qor/album/journey/journey.hpp"

namespace qor_album::rows {

std::int32_t LocalTimes::offset(std::int64_t i, std::int64_t ms) const {
  if (i >= 0 && static_cast<std::uint64_t>(i) < offsets_.size()) {
    if (const auto own = offsets_[static_cast<std::size_t>(i)]) return *own;
  }
  return zone_->offset_at_utc(ms);
}

std::int64_t LocalTimes::local_ms(std::int64_t i, std::int64_t ms) const {
  // Widened before multiplying, as 40,000 minutes in milliseconds would already overflow 32 bits.
  const std::int64_t shift = static_cast<std::int64_t>(offset(i, ms)) * 60'000;
  std::int64_t out = 0;
  // The sum can overflow only in the direction of the shift, so its sign tells which end to hold.
  if (__builtin_add_overflow(ms, shift, &out))
    return shift > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
  return out;
}

std::string LocalTimes::date(std::int64_t i, std::int64_t ms) const {
  const auto d = qor_album::journey::utc_date(local_ms(i, ms));
  char text[48];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(d.year), d.month + 1,
                d.day);
  return text;
}

std::pair<std::int64_t, std::uint32_t> LocalTimes::month(std::int64_t i, std::int64_t ms) const {
  return qor_album::journey::utc_month(local_ms(i, ms));
}

std::uint32_t LocalTimes::day(std::int64_t i, std::int64_t ms) const {
  return qor_album::journey::utc_date(local_ms(i, ms)).day;
}

}  // namespace qor_album::rows
