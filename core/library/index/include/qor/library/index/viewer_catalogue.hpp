#pragma once
// A Viewer computer's catalogue: the photos the Photo home offers, with the
// path there, the file time, which previews the home holds and when this
// computer last saw each in a catalogue page. Only a Viewer's index has the
// table; every other index answers its queries with SQLite's missing-table
// error.

#include <cstdint>
#include <string>
#include <string_view>

#include "qor/record/formats/ids.hpp"

namespace qor_library::index {

namespace schema {
// Run when a library becomes a Viewer's; harmless when the table exists.
inline constexpr std::string_view kCreateViewerCatalogue =
    "CREATE TABLE IF NOT EXISTS viewer_catalogue ("
    "hash BLOB PRIMARY KEY, rel_path TEXT NOT NULL, modified INTEGER NOT NULL, previews INTEGER "
    "NOT NULL, "
    "seen_ms INTEGER NOT NULL) WITHOUT ROWID";
}  // namespace schema

// Bits of `ViewerEntry::previews`: what the serving computer holds.
namespace viewer_previews {
inline constexpr std::uint64_t kSmall = 1;           // a 320 px preview
inline constexpr std::uint64_t kLarge = 2;           // a 1600 px preview
inline constexpr std::uint64_t kLargeFromPhone = 4;  // that 1600 px preview came from the phone
}  // namespace viewer_previews

struct ViewerEntry {
  qor_record::ids::Hash32 hash;
  // Relative to the serving computer's library folder.
  std::string rel_path;
  // The file's modification time there, ms.
  std::int64_t modified = 0;
  // Stored saturated at INT64_MAX; a negative stored value reads as 0.
  std::uint64_t previews = 0;
  // When this computer stored or last confirmed the entry.
  std::int64_t seen_ms = 0;

  bool operator==(const ViewerEntry&) const = default;
};

// Photos kept elsewhere, and how many of them lack a 320 px preview here.
struct ViewerCounts {
  std::uint64_t elsewhere = 0;
  std::uint64_t without_small_preview = 0;

  bool operator==(const ViewerCounts&) const = default;
};

}  // namespace qor_library::index
