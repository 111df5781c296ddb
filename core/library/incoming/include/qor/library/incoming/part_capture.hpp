#pragma once
// What a sender told about a photo's capture time, carried with the file
// while it arrives and used when its capture date is chosen. Each value may
// be missing; a sender that knows nothing sends all three empty, which is
// not the same as sending no capture facts at all.

#include <cstdint>
#include <optional>

namespace qor_library::incoming {

struct PartCapture {
  // The capture moment, ms since the epoch.
  std::optional<std::int64_t> taken_ms;
  // The capture place's offset from UTC in minutes, east positive.
  std::optional<std::int32_t> offset_min;
  // The file's modification time on the sender, ms since the epoch.
  std::optional<std::int64_t> file_mtime_ms;

  friend bool operator==(const PartCapture&, const PartCapture&) = default;
};

}  // namespace qor_library::incoming
