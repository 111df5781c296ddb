#pragma once
// The engine's keeper of the new-album times of the open library: which
// library generation they were loaded for, where they are saved, and the
// times themselves (`qor_album::new_marks::AlbumTimes`). One per engine state, behind
// its album-times lock.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "qor/album/new_marks/album_new.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/core/library.hpp"

namespace qor_state {

struct AlbumTimesKept {
  // The album folder job's generation whose library the times belong to;
  // none before the first load and after a failed read.
  std::optional<std::uint64_t> loaded_for;
  // The library's file layer, which notes the write as the library's own
  // so that the folder watcher passes over it, and the file; none when the
  // times must not be saved.
  std::optional<std::pair<qor_files::SafeFs, std::filesystem::path>> file;
  qor_album::new_marks::AlbumTimes times;

  // Writes the times when there is a file; a failure is logged as
  // "albums-made.cbor could not be written" and answered false, and the
  // times stay as they are for the next save.
  bool save() const;
};

// "albums-made.cbor" in the cache folder of the library's hidden folder.
std::filesystem::path album_times_file(const qor_library::core::Library& library);

}  // namespace qor_state
