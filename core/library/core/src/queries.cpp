// Where a photo's file, or a file without a photo, lies on disk, and the
// index's catalogue epoch. These hold the writer, so that they wait for a
// store, delete or scan that is changing the rows they read.

#include <string>
#include <system_error>

#include "inner.hpp"
#include "qor/library/scan/places.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;

namespace {

bool is_regular_file_here(const fs::path& path) {
  std::error_code ec;
  // A link is not followed: what the index calls the photo's file is the
  // file inside the library, not whatever a link points at.
  return fs::is_regular_file(fs::symlink_status(path, ec));
}

}  // namespace

Result<std::optional<fs::path>> Library::original_file(const qor_record::ids::Hash32& hash) const {
  return with_index([&](qor_library::index::Index& ix) -> Result<std::optional<fs::path>> {
    auto photo = ix.photo(hash);
    if (!photo) return std::unexpected(photo.error());
    if (!*photo || (*photo)->status != qor_library::index::photo_status::kHere) return std::nullopt;
    auto files = ix.files_by_hash(hash);
    if (!files) return std::unexpected(files.error());
    for (const auto& row : *files) {
      if (row.state != qor_library::index::file_state::kPresent ||
          row.area != qor_library::index::file_area::kPersonFolder)
        continue;
      // Only the first: another copy may be a file the scan has not
      // looked at yet.
      fs::path path = qor_library::scan::disk_path(folder(), row);
      if (!is_regular_file_here(path)) return std::nullopt;
      return path;
    }
    return std::nullopt;
  });
}

Result<std::optional<fs::path>> Library::unknown_file_path(
    std::int64_t id, std::span<const std::string_view> extensions) const {
  return with_index([&](qor_library::index::Index& ix) -> Result<std::optional<fs::path>> {
    auto listed = ix.unknown_file(id, extensions);
    if (!listed) return std::unexpected(listed.error());
    if (!*listed) return std::nullopt;
    auto row = ix.file_by_id(id);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return qor_library::scan::disk_path(folder(), **row);
  });
}

Result<std::uint64_t> Library::catalogue_epoch() const {
  return with_index([](qor_library::index::Index& ix) { return ix.catalogue_epoch(); });
}

}  // namespace qor_library::core
