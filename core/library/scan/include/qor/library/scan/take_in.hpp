#pragma once
// Files a person put into the photo folder by hand, taken in as photos when
// the person asks: the chosen rows narrowed to those in a person's folder,
// read in full on a few threads, then applied in one transaction. Only a
// file that is still exactly what was read becomes a photo.

#include <cstdint>
#include <expected>
#include <functional>
#include <utility>
#include <vector>

#include "qor/files/error.hpp"
#include "qor/library/incoming/record.hpp"
#include "qor/library/index/file_rows.hpp"
#include "qor/library/index/index.hpp"
#include "qor/library/qordir/deleted_here.hpp"
#include "qor/library/scan/apply.hpp"
#include "qor/library/scan/context.hpp"
#include "qor/library/scan/listing.hpp"
#include "qor/library/scan/read.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::scan {

using TakeInPair = std::pair<qor_library::index::FileRow, DiskFile>;

struct TakeInFiles {
  // Each chosen row in a person's folder with the disk file built from it.
  std::vector<TakeInPair> pairs;
  // Chosen rows at the top of the photo folder or in nobody's folder.
  std::uint64_t not_in_a_person_folder = 0;
};

// A chosen file whose content is not a photo or video, as its row knew it.
struct NotMediaFile {
  std::int64_t id = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  bool operator==(const NotMediaFile&) const = default;
};

struct TakenIn {
  std::vector<NotMediaFile> not_media;
  // Hashes this take-in took off the deleted-here list; the caller removes
  // them from its list and saves it once the take-in has committed.
  std::vector<qor_record::ids::Hash32> taken_back;
  std::vector<JpegPreviewWork> jpeg_previews;
  std::vector<VideoPreviewWork> video_previews;
  // Received-list records of the chosen files that are photos now.
  std::vector<qor_library::incoming::Record> records;

  // Photos made or brought back here; of them, `restored` were photos
  // deleted here or missing whose file this take-in found.
  std::uint64_t taken_in = 0;
  std::uint64_t restored = 0;
  std::uint64_t already_photos = 0;
  std::uint64_t changed_or_gone = 0;
  std::uint64_t not_photos_or_videos = 0;
};

// Called with (files done, files in total) once per file read, from the
// reading threads: each call carries another `done` from 1 to the total,
// though calls may arrive out of order.
using TakeInProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Keeps the rows in a person's folder, each with its file as the row
// describes it; nothing on disk is looked at. Never fails.
TakeInFiles take_in_prepare(std::vector<qor_library::index::FileRow> rows, const ScanContext& ctx);

// Reads every file in full, one `Read` per pair in order, on as many
// threads as a scan's reading. Never fails.
std::vector<Read> take_in_read_with(const TakeInFiles& files, const ScanContext& ctx,
                                    const TakeInProgress& progress);

// Run while holding the index's writer lock and the deleted-here list's
// lock. All of it in one transaction, or nothing on an error; the list is
// only read.
std::expected<TakenIn, qor_files::error::IndexError> take_in_apply(
    qor_library::index::Index& index, const ScanContext& ctx, std::vector<TakeInPair> pairs,
    std::vector<Read> reads, const qor_library::qordir::DeletedHere& deleted);

}  // namespace qor_library::scan
