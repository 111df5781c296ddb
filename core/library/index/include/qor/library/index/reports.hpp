#pragma once
// The rows of table `reports`: things the library noticed that wait for
// the person's answer or for an event that settles them. A report is open
// while it has no answer time.

#include <cstdint>
#include <optional>
#include <string>

#include "qor/record/formats/ids.hpp"

namespace qor_library::index {

namespace report_kind {
inline constexpr std::uint8_t kMissingFile = 1;
inline constexpr std::uint8_t kContentChanged = 2;
inline constexpr std::uint8_t kNewContentCase = 3;
inline constexpr std::uint8_t kMassChange = 4;
}  // namespace report_kind

namespace report_answer {
// The photo came back, or the change was confirmed.
inline constexpr std::int64_t kCameBack = 1;
inline constexpr std::int64_t kDeletedHere = 2;
}  // namespace report_answer

struct ReportRow {
  std::int64_t id = 0;
  std::uint8_t kind = 0;
  // None when the report names no photo (or the stored value is not 32
  // bytes).
  std::optional<qor_record::ids::Hash32> hash;
  std::optional<std::string> rel_path;
  std::int64_t created_ms = 0;

  bool operator==(const ReportRow&) const = default;
};

}  // namespace qor_library::index
