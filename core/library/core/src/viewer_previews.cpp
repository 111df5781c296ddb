// A Viewer's previews on demand: the 1600 px preview made here from an
// original this computer has, with a memory of recent failures so that a
// broken original is not decoded on every request; previews fetched or
// transferred from another computer; and the small previews still wanted.

#include <sys/stat.h>

#include <algorithm>

#include "inner.hpp"
#include "qor/library/core/viewer_cache.hpp"
#include "qor/library/index/viewer_catalogue.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/media/previews/decode.hpp"
#include "qor/media/previews/make.hpp"
#include "qor/media/previews/names.hpp"
#include "store_parts.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;
using qor_record::ids::Hash32;

namespace {

// Five minutes. A failed hash is not decoded again within this time unless its original's time
// changes.
constexpr std::int64_t kFailureMemoryMs = 300'000;
// Bound on remembered failures; at this many the whole map is emptied before the next one goes in.
constexpr std::size_t kFailureMemoryMost = 1024;
// 1 MiB, asked for before the decode, when the size of the result is not yet known; the real sum
// is checked again before writing.
constexpr std::uint64_t kDecodeRoom = 1 << 20;

IndexError not_a_preview() { return IndexError(IndexError::Invalid{"a preview that is no JPEG"}); }

// The size becomes part of the file's name and of its index row, so other sizes are turned away
// before anything is stored under them.
bool preview_size(std::uint32_t px) {
  return px == qor_media::previews::kSmallSize || px == qor_media::previews::kLargeSize;
}

// The time by which a failed preview is remembered. A cached original's
// time is when it was last used (every lookup sets it), not when its bytes
// changed, which they never do: its name is their hash.
std::int64_t failure_time_of(const fs::path& original, const fs::path& cache_folder) {
  // Matches a file exactly two levels below the folder, as in originals/ab/name. The constant 0
  // keeps a mere lookup from looking like a changed file and allowing another decode.
  if (original.parent_path().parent_path() == cache_folder / "originals") return 0;
  struct stat st {};
  // An original that cannot be read by stat also gets 0, so its failure is still remembered, under
  // that time.
  if (::stat(original.c_str(), &st) != 0) return 0;
  // Whole milliseconds, the rest cut off: 12 s and 345,678,901 ns give 12,345.
  return std::int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

// Takes the failures mutex itself, as large_preview_failed_lately does, so make_large_preview
// calls both without holding it.
void Library::note_large_preview_failed(const Hash32& hash, std::int64_t modified_ms) const {
  const std::int64_t now = store_parts::wall_now(inner_->config.clock);
  std::lock_guard lock(inner_->large_preview_failures_mu);
  auto& failures = inner_->large_preview_failures;
  // Forgetting everything costs no more than one repeated decode for each broken original asked
  // for again, and needs no record of which entry is oldest.
  if (failures.size() >= kFailureMemoryMost) failures.clear();
  failures[hash] = {modified_ms, now};
}

// True only for the same hash at the same modification time. An entry past its time is not removed
// here: it stays until a success erases it, a new failure overwrites it or the map is emptied.
bool Library::large_preview_failed_lately(const Hash32& hash, std::int64_t modified_ms) const {
  const std::int64_t now = store_parts::wall_now(inner_->config.clock);
  std::lock_guard lock(inner_->large_preview_failures_mu);
  const auto& failures = inner_->large_preview_failures;
  const auto it = failures.find(hash);
  // Any difference in time, earlier or later, allows a new try, since a restored file may well
  // carry an older date.
  if (it == failures.end() || it->second.first != modified_ms) return false;
  // A clock set back counts as within the time.
  return now - it->second.second < kFailureMemoryMs;
}

// Has three answers: a path; nothing, when this is no viewer, no JPEG original is here or the last
// try failed lately; or an error. A failed decode thus gives its error once, and then nothing
// until the five minutes are over.
Result<std::optional<fs::path>> Library::make_large_preview(const Hash32& hash) const {
  if (!viewer()) return std::nullopt;
  // Asked first without the lock, so that a preview already made does not wait behind another
  // picture's decode.
  if (auto made = preview_file(hash, qor_media::previews::kLargeSize)) return made;
  // Held to the end of the function, through decode and writing, so requests coming this way make
  // their previews one after another.
  std::lock_guard preview_files(inner_->preview_files_lock);
  // Another request may have made it while this one waited.
  if (auto made = preview_file(hash, qor_media::previews::kLargeSize)) return made;
  auto original = local_original(hash);
  if (!original) return std::unexpected(original.error());
  if (!*original || !viewer::is_jpeg_file(**original)) return std::nullopt;
  // Read before the decode. If the original is replaced while it is being decoded, the failure is
  // noted under the old time and the new file gets its try.
  const std::int64_t modified = failure_time_of(**original, inner_->paths.cache);
  if (large_preview_failed_lately(hash, modified)) return std::nullopt;
  auto made = make_large_preview_from(hash, **original);
  if (!made) {
    // Any error counts, not just a broken picture: too little disk room or a failed index write
    // also holds off the next try.
    note_large_preview_failed(hash, modified);
    return std::unexpected(made.error());
  }
  {
    std::lock_guard lock(inner_->large_preview_failures_mu);
    inner_->large_preview_failures.erase(hash);
  }
  return made;
}

// Called with preview_files_lock held. One decode can yield both sizes; each file is written
// before its index row, so a stop in between leaves a file without a row, not a row without its
// file.
Result<std::optional<fs::path>> Library::make_large_preview_from(const Hash32& hash,
                                                                 const fs::path& original) const {
  if (auto room = inner_->disk_guard.check(kDecodeRoom); !room)
    return std::unexpected(room.error());
  // The header is believed before any decode: a picture this large would
  // take gigabytes.
  const qor_media::metadata::FileFacts facts = qor_media::metadata::read_facts(original);
  // Widened to 64 bits before multiplying: 70,000 by 70,000 is 4.9 billion, which would wrap in 32
  // bits and could pass the limit. A picture whose header lacks either side skips this test.
  if (facts.width && facts.height &&
      std::uint64_t{*facts.width} * *facts.height > qor_media::previews::kMaxPreviewPixels) {
    return std::unexpected(IndexError(IndexError::Invalid{"a picture too large for a preview"}));
  }
  if (const auto& seam = inner_->config.seams.before_large_preview_decode) seam(hash);
  // A missing orientation and a 0, which EXIF does not define, both count as 1, upright.
  const std::uint32_t orientation = facts.orientation.value_or(1);
  auto made = qor_media::previews::make_from_jpeg(original, orientation == 0 ? 1 : orientation);
  if (!made) return std::unexpected(made.error());
  std::vector<qor_media::previews::PreviewBytes> images = std::move(*made);
  // A small preview already here keeps its file and its row, including who made it; only the large
  // one is then written.
  if (preview_file(hash, qor_media::previews::kSmallSize)) {
    std::erase_if(images,
                  [](const auto& image) { return image.size != qor_media::previews::kLargeSize; });
  }
  if (!images.empty()) {
    // Room for all images is checked before the first is written, so that a pair is not begun with
    // space for only one.
    std::uint64_t sum = 0;
    for (const auto& image : images) sum += image.jpeg.size();
    if (auto room = inner_->disk_guard.check(sum); !room) return std::unexpected(room.error());
    const qor_files::SafeFs files = safe_fs();
    for (const auto& image : images) {
      const fs::path path =
          qor_media::previews::preview_path(inner_->paths.previews, hash, image.size);
      if (auto r = files.create_dir_all(path.parent_path()); !r) return std::unexpected(r.error());
      const std::string_view bytes(reinterpret_cast<const char*>(image.jpeg.data()),
                                   image.jpeg.size());
      if (auto r = files.write_via_tmp(path, bytes, true); !r) return std::unexpected(r.error());
      // The large preview is marked as made on demand, the small one that came along with it as
      // made here.
      const qor_library::index::PreviewRow row{hash, image.size, image.jpeg.size(),
                                               image.size == qor_media::previews::kLargeSize
                                                   ? qor_library::index::preview_maker::kOnDemand
                                                   : qor_library::index::preview_maker::kHere,
                                               store_parts::wall_now(inner_->config.clock)};
      if (auto r =
              with_index([&](qor_library::index::Index& ix) { return ix.upsert_preview(row); });
          !r)
        return std::unexpected(r.error());
    }
    // Rises once for each call that wrote something, not once per image, and only after the last
    // row is in.
    inner_->previews_made_elsewhere.fetch_add(1);
  }
  // Looked up anew, not assumed: if the decode gave no large image, the answer is the lookup's.
  return preview_file(hash, qor_media::previews::kLargeSize);
}

Result<void> Library::store_preview_bytes(const Hash32& hash, std::uint32_t px,
                                          std::span<const std::uint8_t> bytes) const {
  // The length is tested first, so the three reads stay within the span. FF D8 FF is a JPEG's
  // start marker and the first byte of the marker after it.
  if (bytes.size() < 3 || bytes[0] != 0xFF || bytes[1] != 0xD8 || bytes[2] != 0xFF ||
      !preview_size(px)) {
    return std::unexpected(not_a_preview());
  }
  if (auto room = inner_->disk_guard.check(bytes.size()); !room)
    return std::unexpected(room.error());
  const qor_files::SafeFs files = safe_fs();
  const fs::path path = qor_media::previews::preview_path(inner_->paths.previews, hash, px);
  if (auto r = files.create_dir_all(path.parent_path()); !r) return r;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (auto r = files.write_via_tmp(path, text, true); !r) return std::unexpected(r.error());
  const qor_library::index::PreviewRow row{hash, px, bytes.size(),
                                           qor_library::index::preview_maker::kOtherComputer,
                                           store_parts::wall_now(inner_->config.clock)};
  if (auto r = with_index([&](qor_library::index::Index& ix) { return ix.upsert_preview(row); });
      !r)
    return r;
  // Reached only when both file and row are stored; every earlier return leaves the count as it
  // was.
  inner_->previews_made_elsewhere.fetch_add(1);
  return {};
}

// The finished part file becomes the preview by a rename, so its bytes are not written a second
// time and no disk room is asked for.
Result<void> Library::store_transferred_preview(qor_library::incoming::Finished finished,
                                                const Hash32& hash, std::uint32_t px) const {
  const qor_files::SafeFs files = safe_fs();
  // A refused part is deleted together with its meta file before the error is returned, so the
  // pair does not stay behind.
  if (!viewer::is_jpeg_file(finished.part_path) || !preview_size(px)) {
    if (auto r = files.remove_file(finished.part_path); !r) return r;
    if (auto r = files.remove_file(finished.meta_path); !r) return r;
    return std::unexpected(not_a_preview());
  }
  const fs::path target = qor_media::previews::preview_path(inner_->paths.previews, hash, px);
  if (auto r = files.create_dir_all(target.parent_path()); !r) return r;
  // The rename below refuses an existing target, so an older preview of this size has to go first.
  if (auto r = files.remove_file(target); !r) return r;
  if (auto r = files.rename_no_replace(finished.part_path, target); !r) return r;
  // Removed only after the rename: if that fails, part and meta file are both still there.
  if (auto r = files.remove_file(finished.meta_path); !r) return r;
  const qor_library::index::PreviewRow row{hash, px, finished.size,
                                           qor_library::index::preview_maker::kOtherComputer,
                                           store_parts::wall_now(inner_->config.clock)};
  if (auto r = with_index([&](qor_library::index::Index& ix) { return ix.upsert_preview(row); });
      !r)
    return r;
  inner_->previews_made_elsewhere.fetch_add(1);
  return {};
}

Result<std::vector<Hash32>> Library::viewer_wants_small_previews(std::uint64_t limit) const {
  return with_index([&](qor_library::index::Index& ix) -> Result<std::vector<Hash32>> {
    // Run on every call, in the same index access as the query, which is not reached if this
    // fails.
    if (auto r = ix.conn().exec(qor_library::index::schema::kCreateViewerCatalogue); !r)
      return std::unexpected(r.error());
    return ix.viewer_wants_small_previews(limit);
  });
}

}  // namespace qor_library::core
