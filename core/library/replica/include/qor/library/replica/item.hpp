#pragma once
// One photo of a replica list, and the bucket it falls into. Two computers
// compare their libraries bucket by bucket, so the key of an item must come
// out the same on every computer of the family, whatever bytes its capture
// text holds.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "qor/record/formats/ids.hpp"

namespace qor_library::replica {

// A bucket's owner: a person's id bytes, all zero for photos of no person.
using Owner = std::array<std::uint8_t, 16>;

struct BucketKey {
  Owner owner{};
  // 0 when the capture text gives none.
  std::uint32_t year = 0;
  // 0 when the capture text gives none; always 0 in year buckets. A month
  // outside 1 to 12 is kept as read.
  std::uint32_t month = 0;

  // Owner bytes first (unsigned, first byte most significant), then year,
  // then month.
  auto operator<=>(const BucketKey&) const = default;
};

// Preview bits of `ReplicaItem::previews`.
namespace preview_bits {
inline constexpr std::uint64_t kSmall = 1;           // a 320 px preview
inline constexpr std::uint64_t kLarge = 2;           // a 1600 px preview
inline constexpr std::uint64_t kLargeFromPhone = 4;  // that 1600 px preview came from the phone
}  // namespace preview_bits

struct ReplicaItem {
  qor_record::ids::Hash32 hash;
  std::uint64_t size = 0;
  // Relative to the library folder, "/" between components. Comes from
  // another computer: place nothing by it without `safe_rel_path`.
  std::string rel_path;
  std::optional<qor_record::ids::PersonId> person;
  // Milliseconds since the epoch; 0 when none.
  std::int64_t capture_ms = 0;
  std::optional<std::int32_t> capture_offset_min;
  std::uint8_t media = 0;
  std::optional<qor_record::ids::DeviceId> source_device;
  // Latitude and longitude in 1e-7 degrees.
  std::optional<std::pair<std::int64_t, std::int64_t>> coords;
  std::uint64_t previews = 0;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  std::optional<std::uint64_t> duration_ms;
  // The index's local capture text ("2023-07-14T10:00:00.000"); filled
  // where the list is made from the index, never carried on the wire.
  std::optional<std::string> capture_local;
  // The file's modification time.
  std::int64_t mtime_ms = 0;

  // The item's month bucket.
  BucketKey bucket_key() const;

  bool operator==(const ReplicaItem&) const = default;
};

// The year and month of a local capture text, read byte by byte: the year
// from bytes 0-3 and the month from bytes 5-6, each all ASCII digits or
// "+" then digits; (0, 0) unless both read and neither cut falls inside a
// UTF-8 sequence. Any bytes give an answer.
std::pair<std::uint32_t, std::uint32_t> year_and_month(std::string_view capture_local);

}  // namespace qor_library::replica
