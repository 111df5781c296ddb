#pragma once
// The rows of table `previews`: which preview pictures (320 and 1600 px)
// exist for which photo, how large, who made them and when.

#include <cstdint>
#include <optional>
#include <string>

#include "qor/library/index/sqlite.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::index {

// Who made a preview.
namespace preview_maker {
inline constexpr std::uint8_t kHere = 1;
inline constexpr std::uint8_t kPhone = 2;
inline constexpr std::uint8_t kOtherComputer = 3;
inline constexpr std::uint8_t kOnDemand = 4;
}  // namespace preview_maker

struct PreviewRow {
  qor_record::ids::Hash32 hash;
  std::uint32_t px = 0;
  std::uint64_t bytes = 0;  // stored saturated; a negative stored value reads as 0
  std::uint8_t made_by = 0;
  std::int64_t made_ms = 0;

  bool operator==(const PreviewRow&) const = default;
};

struct PreviewKind {
  qor_record::ids::Hash32 hash;
  std::uint32_t px = 0;
  std::uint8_t made_by = 0;

  bool operator==(const PreviewKind&) const = default;
};

struct PreviewOfMaker {
  qor_record::ids::Hash32 hash;
  std::uint64_t bytes = 0;
  std::int64_t made_ms = 0;

  bool operator==(const PreviewOfMaker&) const = default;
};

// A photo whose JPEG previews are not both there, with the file to make
// them from.
struct JpegWithoutPreviews {
  qor_record::ids::Hash32 hash;
  // The capture time; kNoCaptureTime when the photo has none.
  std::int64_t capture_ms = 0;
  // The smallest present file path in byte order.
  std::string rel_path;

  bool operator==(const JpegWithoutPreviews&) const = default;
};

// Stands for a missing capture time, so that such photos sort first when
// newest come first.
inline constexpr std::int64_t kNoCaptureTime = 9223372036854775806;

}  // namespace qor_library::index
