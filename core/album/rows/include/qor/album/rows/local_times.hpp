#pragma once
// Local dates of photos: a photo's own capture offset when it has one, else
// the offset the computer's zone rules give at that instant.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qor/media/metadata/zone.hpp"

namespace qor_album::rows {

class LocalTimes {
 public:
  // `offsets` is indexed like the timed photos; minutes east of UTC.
  LocalTimes(std::vector<std::optional<std::int32_t>> offsets,
             const qor_media::metadata::ZoneRules& zone)
      : offsets_(std::move(offsets)), zone_(&zone) {}

  // Minutes east of UTC for photo `i` at `ms`; an index out of range has no
  // own offset.
  std::int32_t offset(std::int64_t i, std::int64_t ms) const;
  // `ms` moved by that offset, held within the 64-bit range.
  std::int64_t local_ms(std::int64_t i, std::int64_t ms) const;
  // "YYYY-MM-DD" (at least four year digits), days counted by floor
  // division so that times before 1970 fall on the right day.
  std::string date(std::int64_t i, std::int64_t ms) const;
  // Year and month 0–11.
  std::pair<std::int64_t, std::uint32_t> month(std::int64_t i, std::int64_t ms) const;
  // Day of the month, 1–31.
  std::uint32_t day(std::int64_t i, std::int64_t ms) const;

 private:
  std::vector<std::optional<std::int32_t>> offsets_;
  const qor_media::metadata::ZoneRules* zone_;
};

}  // namespace qor_album::rows
