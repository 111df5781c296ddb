#pragma once
// One photo of a replica list: what a computer holding the photo tells the
// rest of the family about it, with the file in a person folder that
// others may ask for.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "qor/log/ids.hpp"

namespace qor_index::replica {

// Bits of `ReplicaItem::previews`, the same as the Viewer catalogue's.
namespace replica_previews {
inline constexpr std::uint64_t kSmall = 1;         // a 320 px preview is here
inline constexpr std::uint64_t kLarge = 2;         // a 1600 px preview is here
inline constexpr std::uint64_t kLargeByPhone = 4;  // that 1600 px preview came from the phone
}  // namespace replica_previews

struct ReplicaItem {
  qor_log::ids::Hash32 hash;
  std::uint64_t size = 0;
  // Library-relative path of the photo's file in a person folder.
  std::string rel_path;
  std::optional<qor_log::ids::PersonId> person;
  // 0 when the photo has no capture time.
  std::int64_t capture_ms = 0;
  std::optional<std::int32_t> capture_offset_min;
  std::uint8_t media = 0;
  std::optional<qor_log::ids::DeviceId> source_device;
  // (lat_e7, lon_e7), only when the photo has both.
  std::optional<std::pair<std::int64_t, std::int64_t>> coords;
  std::uint64_t previews = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::int64_t> duration_ms;
  std::optional<std::string> capture_local;
  // The modification time recorded for the file at `rel_path`.
  std::int64_t mtime_ms = 0;

  bool operator==(const ReplicaItem&) const = default;
};

}  // namespace qor_index::replica
