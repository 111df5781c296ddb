#pragma once
// The rows of table `files`: one for every file the library has seen inside
// its folder, photo or not. Reading and writing go through `Index`'s
// methods; this header holds the row, its codes and the helpers that every
// query on the table shares.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/library/index/sqlite.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::index {

// What the file's row says about the file on disk.
namespace file_state {
inline constexpr std::uint8_t kPresent = 1;
inline constexpr std::uint8_t kGone = 2;
inline constexpr std::uint8_t kMissing = 3;
inline constexpr std::uint8_t kChanged = 4;
}  // namespace file_state

// Where in the library folder the file lies.
namespace file_area {
inline constexpr std::uint8_t kPersonFolder = 1;
inline constexpr std::uint8_t kAlbums = 2;
inline constexpr std::uint8_t kKeptByDelete = 4;
inline constexpr std::uint8_t kElsewhere = 6;
}  // namespace file_area

struct FileRow {
  // Given by the database at insert; ignored by `Index::insert_file`.
  std::int64_t id = 0;
  // Relative to the library folder, components joined by "/"; unique.
  std::string rel_path;
  // The relative path exactly as the file system spells it, when it differs
  // from what `rel_path` can hold.
  std::optional<std::vector<std::uint8_t>> disk_name;
  std::uint8_t area = 0;
  // Stored saturated at INT64_MAX; a negative stored value reads as 0.
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  // The file system's identity of the file (device and inode).
  std::optional<std::vector<std::uint8_t>> file_id;
  // None until hashed; a stored value of another length reads as none.
  std::optional<qor_record::ids::Hash32> hash;
  std::uint8_t state = 0;
  std::optional<std::int64_t> gone_since_ms;
  std::int64_t scan_gen = 0;
  // When the row was first written; an update never changes it.
  std::int64_t first_seen_ms = 0;

  bool operator==(const FileRow&) const = default;
};

// The columns of a whole row, in `FileRow`'s order; every query that gives
// whole rows selects exactly these.
inline constexpr std::string_view kFileColumns =
    "id, rel_path, disk_name, area, size, mtime_ms, file_id, hash, state, gone_since_ms, scan_gen, "
    "first_seen_ms";

// The result row of a query selecting `kFileColumns`. Fails with
// `IndexError::Sqlite` when a stored area or state is not an 8-bit code.
Result<FileRow> file_row(const Statement& st);

// The paths strictly inside a folder: lower <= column < upper under
// SQLite's byte-wise text order ("0" directly follows "/").
struct FolderBounds {
  std::string_view column;  // the expression to compare
  std::string lower;        // folder + "/"
  std::string upper;        // folder + "0"
};
// With `fold`, the folder's ASCII letters are lowered and the column is
// "lower(f.rel_path)", which folds the same bytes and no others; without,
// the folder is taken as given against "f.rel_path".
FolderBounds under_bounds(std::string_view folder, bool fold);

// Present files per photo content.
struct FileCount {
  qor_record::ids::Hash32 hash;
  std::uint32_t count = 0;  // saturated

  bool operator==(const FileCount&) const = default;
};

// A photo's oldest recorded present file in a person folder.
struct PersonFile {
  qor_record::ids::Hash32 hash;
  std::string rel_path;
  std::int64_t mtime_ms = 0;

  bool operator==(const PersonFile&) const = default;
};

// A file of a person folder that is present, gone or missing, with its
// content.
struct PersonFileHash {
  std::string rel_path;
  qor_record::ids::Hash32 hash;
  std::uint64_t size = 0;

  bool operator==(const PersonFileHash&) const = default;
};

// Compared between two looks to learn cheaply whether files arrived in
// person folders.
struct PersonFilesSignature {
  std::uint64_t count = 0;
  std::int64_t highest_id = 0;

  bool operator==(const PersonFilesSignature&) const = default;
};

struct CameraFolderTotals {
  std::uint64_t photos = 0;
  std::optional<std::int64_t> latest_received_ms;

  bool operator==(const CameraFolderTotals&) const = default;
};

// The most hashes `Index::file_counts` binds in one statement, well below
// SQLite's limit on parameters.
inline constexpr std::size_t kFileCountBatch = 500;

}  // namespace qor_library::index
