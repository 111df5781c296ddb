// A Mirror computer's index edits after its own changes on disk: a file
// moved, a replaced file put into the trash and back, a file restored from
// the trash. Each runs in one transaction on the writer, so that a failed
// statement leaves the index as it was before the edit.

#include "inner.hpp"

namespace qor_library::core {

using qor_record::ids::Hash32;

namespace {

template <class F>
Result<void> in_one_tx(const Library& library, F&& edit) {
  return library.with_index([&](qor_library::index::Index& ix) { return ix.with_tx(edit); });
}

}  // namespace

Result<void> Library::mirror_moved(std::string_view from, std::string_view to,
                                   const Hash32& expected) const {
  return in_one_tx(*this, [&](qor_library::index::Index& ix) -> Result<void> {
    auto row = ix.file_by_path(from);
    if (!row) return std::unexpected(row.error());
    // A row of other content is not the file that was moved.
    if (!*row || (*row)->hash != expected) return {};
    qor_library::index::FileRow moved = std::move(**row);
    moved.rel_path = std::string(to);
    return ix.update_file(moved);
  });
}

Result<void> Library::mirror_trashed(std::int64_t file_id, const Hash32& hash) const {
  return in_one_tx(*this, [&](qor_library::index::Index& ix) -> Result<void> {
    if (auto r = ix.delete_file(file_id); !r) return r;
    auto files = ix.files_by_hash(hash);
    if (!files) return std::unexpected(files.error());
    for (const auto& f : *files) {
      if (f.state == qor_library::index::file_state::kPresent &&
          f.area == qor_library::index::file_area::kPersonFolder)
        return {};
    }
    return ix.set_photo_status(hash, qor_library::index::photo_status::kElsewhere);
  });
}

Result<void> Library::mirror_untrashed(const std::optional<qor_library::index::FileRow>& old_row,
                                       std::string_view rel_path, const Hash32& hash) const {
  return in_one_tx(*this, [&](qor_library::index::Index& ix) -> Result<void> {
    if (old_row) {
      auto there = ix.file_by_path(rel_path);
      if (!there) return std::unexpected(there.error());
      if (!*there) {
        qor_library::index::FileRow row = *old_row;
        row.rel_path = std::string(rel_path);
        row.id = 0;
        if (auto r = ix.insert_file(row); !r) return std::unexpected(r.error());
      }
    }
    return ix.set_photo_status(hash, qor_library::index::photo_status::kHere);
  });
}

Result<void> Library::mirror_restored(const Hash32& hash) const {
  return in_one_tx(*this, [&](qor_library::index::Index& ix) -> Result<void> {
    auto photo = ix.photo(hash);
    if (!photo) return std::unexpected(photo.error());
    if (!*photo || (*photo)->status != qor_library::index::photo_status::kElsewhere) return {};
    return ix.set_photo_status(hash, qor_library::index::photo_status::kHere);
  });
}

}  // namespace qor_library::core
