#pragma once
// What the screens, the phones' timeline and the status pages ask the open
// library about its photos, and what it answers: a photo query with its
// filters, a page of list entries, the details of one photo, the missing
// photos.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qor/library/index/photo_filter.hpp"
#include "qor/library/index/photo_rows.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::core {

// An empty query asks for every photo held here.
struct PhotoQuery {
  // Inclusive capture time bounds in ms; a photo without a capture time
  // counts as 0.
  std::optional<std::int64_t> from_ms;
  std::optional<std::int64_t> to_ms;
  // The wanted page size (see `page_size`).
  std::optional<std::uint64_t> limit;
  std::vector<qor_record::ids::PersonId> persons;
  std::vector<qor_record::ids::DeviceId> devices;
  // Library-relative folders: the photo has a present copy inside one.
  std::vector<std::string> folders;
  // Local capture dates "YYYY-MM-DD", inclusive; `to_date` takes in its
  // whole day.
  std::optional<std::string> from_date;
  std::optional<std::string> to_date;
  // Where the previous page ended (`cursor_text`).
  std::optional<std::string> cursor;
  // Only these photos (`qor_library::index::PhotoFilter::only_of`).
  qor_library::index::OnlyList only;
  // Here or missing, with no present copy.
  bool missing = false;
  // Every present copy lies outside the person folders.
  bool outside = false;
  // Two or more present copies.
  bool duplicates = false;

  // Every field but `limit` and `cursor`; the list of `only` is shared.
  qor_library::index::PhotoFilter filter() const;
};

// One entry of a photo list.
struct PhotoItem {
  qor_library::index::PhotoRow row;
  // The preview sizes whose file is a whole JPEG, ascending.
  std::vector<std::uint32_t> previews;
  // The original can be opened on this computer.
  bool original_here = false;

  bool operator==(const PhotoItem&) const = default;
};

struct PhotoPage {
  std::vector<PhotoItem> items;
  // Present when the page is full.
  std::optional<std::string> next_cursor;
  // All matching photos on every page, whatever the cursor.
  std::uint64_t total = 0;
  std::uint64_t total_bytes = 0;
};

// One photo as its own view needs it.
struct PhotoDetails {
  qor_library::index::PhotoRow row;
  std::vector<std::uint32_t> previews;
  // The file that holds the original here and its name on disk; both or
  // neither.
  std::optional<std::filesystem::path> path;
  std::optional<std::string> file_name;
};

// A photo the library has lost, and where its file was.
struct MissingItem {
  qor_record::ids::Hash32 hash;
  std::optional<qor_record::ids::DeviceId> source_device;
  // Empty when no file row of the photo is missing.
  std::filesystem::path path;
  std::optional<std::int64_t> gone_since_ms;

  bool operator==(const MissingItem&) const = default;
};

}  // namespace qor_library::core
