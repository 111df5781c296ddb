#pragma once
// What the photo screens ask for: photos by person, device, capture time,
// local month, folder, an explicit list, or one of the special views. The
// filter turns into SQL conditions on `photos` whose every outside value is
// bound; only status, state and area codes and parameter numbers are
// written into the text.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qor/library/index/photo_rows.hpp"
#include "qor/library/index/sql_value.hpp"
#include "qor/library/index/sqlite.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::index {

// An explicit list of photos: upper-case hexadecimal hashes, sorted, no
// repeats. Copies of a filter share one list.
using OnlyList = std::shared_ptr<const std::vector<std::string>>;

// An absent, empty or false field restricts nothing.
struct PhotoFilter {
  // Inclusive bounds; a photo without a capture time counts as time 0.
  // Signed, as capture times before 1970 are.
  std::optional<std::int64_t> capture_from_ms;
  std::optional<std::int64_t> capture_to_ms;
  std::vector<qor_record::ids::PersonId> persons;
  std::vector<qor_record::ids::DeviceId> source_devices;
  // Library-relative folders without a trailing "/": the photo has a
  // present file inside one of them (ASCII case ignored).
  std::vector<std::string> folders;
  // The local capture time is at least `local_from`, and below or starting
  // with `local_to` (so "2024-05" takes in all of May 2024).
  std::optional<std::string> local_from;
  std::optional<std::string> local_to;
  OnlyList only;
  // Photos here or missing that have no present file.
  bool without_present_file = false;
  // Photos with a present file outside the person folders and "Albums",
  // and none in a person folder.
  bool outside_person_folders = false;
  // Photos with at least two present files in person folders or elsewhere.
  bool two_or_more_copies = false;

  static OnlyList only_of(std::span<const qor_record::ids::Hash32> hashes);

  // The conditions, to be joined with " AND "; never empty (the status
  // condition is always there). Values are appended to `values` and named
  // by their position in it. Photos kept elsewhere count only with
  // `include_elsewhere`, and never with `without_present_file`.
  std::vector<std::string> where_clauses(bool include_elsewhere,
                                         std::vector<SqlValue>& values) const;
  // Equal for two filters exactly when their conditions and values are:
  // what a count of the filter's photos may be kept under.
  std::string key(bool include_elsewhere) const;
};

// Where a page ends: the key of its last photo. Photos without a capture
// time count as time 0.
struct PhotoCursor {
  std::int64_t capture_ms = 0;
  qor_record::ids::Hash32 hash;

  static PhotoCursor after(const PhotoRow& row) { return {row.capture_ms.value_or(0), row.hash}; }
};

// The text of one statement of the photo lists and the values it binds, by
// position. The lists run exactly these, so that a test or a benchmark can
// ask the planner about the statement itself.
struct BoundQuery {
  std::string sql;
  std::vector<SqlValue> values;
};

// One page: whole rows (`kPhotoColumns`) after `after`, newest capture
// first, undated as time 0, ties by hash descending.
BoundQuery photo_page_query(const PhotoFilter& filter, const std::optional<PhotoCursor>& after,
                            std::uint64_t page_size, bool include_elsewhere);
// The count and the byte sum of the whole filter.
BoundQuery photo_totals_query(const PhotoFilter& filter, bool include_elsewhere);
// "YYYY-MM" and its count, newest month first.
BoundQuery calendar_query(const PhotoFilter& filter, bool include_elsewhere);

// A page of photos with the totals of the whole filter.
struct PhotoPage {
  std::vector<PhotoRow> rows;
  PhotoTotals totals;
};

struct MatchingHashes {
  std::vector<qor_record::ids::Hash32> hashes;
  PhotoTotals totals;
};

struct MonthCount {
  // "YYYY-MM".
  std::string month;
  std::uint64_t count = 0;

  bool operator==(const MonthCount&) const = default;
};

struct PhotoSpot {
  qor_record::ids::Hash32 hash;
  std::int64_t lat_e7 = 0;
  std::int64_t lon_e7 = 0;

  bool operator==(const PhotoSpot&) const = default;
};

}  // namespace qor_library::index
