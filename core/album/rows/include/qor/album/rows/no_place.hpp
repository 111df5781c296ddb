#pragma once
// A group of photos without a place, as the no-place screen offers them:
// one camera's photos close in time, why they have no place, and an album
// the photos probably belong to.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qor/record/formats/ids.hpp"

namespace qor_album::rows {

struct NoPlaceGroup {
  std::string from_date, to_date;  // local dates; empty for photos without a time
  std::vector<qor_record::ids::Hash32> hashes;
  std::optional<std::string> album;  // the album suggested for the photos
  // "camera_has_no_location", "location_off" or "unknown".
  std::string reason;
  qor_record::ids::PersonId person;     // zero when none
  std::int64_t from_ms = 0, to_ms = 0;  // 0 for photos without a time
  std::optional<qor_record::ids::DeviceId> device;

  bool operator==(const NoPlaceGroup&) const = default;
};

}  // namespace qor_album::rows
