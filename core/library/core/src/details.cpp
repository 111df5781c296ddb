// One photo by its hash: its details with the file that holds its original
// here, its status alone, and the list of missing photos.

#include <system_error>

#include "inner.hpp"
#include "qor/library/scan/places.hpp"

namespace qor_library::core {

using qor_record::ids::Hash32;

namespace {

// A present copy in a person folder, else any present copy; a file that is
// gone, missing or changed is never chosen.
const qor_library::index::FileRow* original_file_row(
    const std::vector<qor_library::index::FileRow>& files) {
  // The fallback pointer keeps the first present copy outside a person folder, while a person
  // folder copy returns at once. The result points into the caller's vector, so it must not
  // outlive it, and it is null when no copy is present.
  const qor_library::index::FileRow* any = nullptr;
  for (const auto& f : files) {
    if (f.state != qor_library::index::file_state::kPresent) continue;
    if (f.area == qor_library::index::file_area::kPersonFolder) return &f;
    if (!any) any = &f;
  }
  return any;
}

// "Anna/2020/a.jpg" gives "a.jpg"; a path without a slash comes back whole.
std::string last_component(const std::string& rel_path) {
  const auto slash = rel_path.rfind('/');
  return slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
}

}  // namespace

Result<std::optional<PhotoDetails>> Library::photo(const Hash32& hash) const {
  return with_reader([&](qor_library::index::Index& ix) -> Result<std::optional<PhotoDetails>> {
    auto row = ix.photo(hash);
    if (!row) return std::unexpected(row.error());
    // A photo marked as deleted here answers like an unknown hash, although its row still exists.
    if (!*row || (*row)->status == qor_library::index::photo_status::kDeletedHere)
      return std::nullopt;
    auto files = ix.files_by_hash(hash);
    if (!files) return std::unexpected(files.error());
    auto previews = previews_of(ix, hash);
    if (!previews) return std::unexpected(previews.error());
    PhotoDetails details{std::move(**row), std::move(*previews), std::nullopt, std::nullopt};
    // The index alone picks this file; the disk is not asked.
    if (const auto* file = original_file_row(*files)) {
      details.path = qor_library::scan::disk_path(folder(), *file);
      details.file_name = last_component(file->rel_path);
    } else {
      auto cached = cache_path(hash, details.row.original_name);
      std::error_code ec;
      // The cache is tried only when no indexed copy is present. The error_code form does not
      // throw, so a failed check leaves path and file name empty and the details still go out.
      if (std::filesystem::is_regular_file(cached, ec)) {
        details.path = std::move(cached);
        details.file_name = details.row.original_name;
      }
    }
    return details;
  });
}

// Unlike photo(), this also reports the status of a photo deleted here; only a hash without a row
// gives nullopt.
Result<std::optional<std::uint8_t>> Library::photo_state(const Hash32& hash) const {
  return with_reader([&](qor_library::index::Index& ix) -> Result<std::optional<std::uint8_t>> {
    auto row = ix.photo(hash);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    return (*row)->status;
  });
}

Result<std::vector<MissingItem>> Library::missing() const {
  return with_reader([&](qor_library::index::Index& ix) -> Result<std::vector<MissingItem>> {
    auto photos = ix.photos_with_status(qor_library::index::photo_status::kMissing);
    if (!photos) return std::unexpected(photos.error());
    std::vector<MissingItem> out;
    out.reserve(photos->size());
    for (const auto& photo : *photos) {
      auto files = ix.files_by_hash(photo.hash);
      if (!files) return std::unexpected(files.error());
      // These defaults stand when no file row is marked missing: the photo is still listed, with
      // an empty path and no time.
      MissingItem item{photo.hash, photo.source_device, {}, std::nullopt};
      for (const auto& f : *files) {
        if (f.state != qor_library::index::file_state::kMissing) continue;
        item.path = qor_library::scan::disk_path(folder(), f);
        item.gone_since_ms = f.gone_since_ms;
        // The first missing row in index order supplies both path and time, so the two belong to
        // the same file.
        break;
      }
      out.push_back(std::move(item));
    }
    return out;
  });
}

}  // namespace qor_library::core
