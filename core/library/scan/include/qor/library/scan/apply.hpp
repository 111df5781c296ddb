#pragma once
// The last step of a scan: the comparison and the reads brought into the
// index in one transaction (rows refreshed, moves followed, files gone and
// then missing, photos back), and new content handed on to be judged.
// Nothing is applied unless all of it is.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "qor/files/error.hpp"
#include "qor/library/incoming/record.hpp"
#include "qor/library/index/index.hpp"
#include "qor/library/qordir/deleted_here.hpp"
#include "qor/library/scan/compare.hpp"
#include "qor/library/scan/context.hpp"
#include "qor/library/scan/listing.hpp"
#include "qor/library/scan/read.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::scan {

// Kinds of the reports a scan files.
namespace report_kind {
inline constexpr std::uint8_t kFilesMissing = 1;
inline constexpr std::uint8_t kContentChanged = 2;
inline constexpr std::uint8_t kNotFromAPhone = 3;
}  // namespace report_kind

// A file to look at again in a later scan.
struct Deferred {
  std::string rel_path;
  // Relative to the photo folder, as the disk spells it.
  std::filesystem::path path;
  // The later read must be a full read.
  bool full = false;
  bool operator==(const Deferred&) const = default;
};

struct JpegPreviewWork {
  qor_record::ids::Hash32 hash;
  std::filesystem::path path;
  std::uint16_t orientation = 1;
  bool operator==(const JpegPreviewWork&) const = default;
};

struct VideoPreviewWork {
  qor_record::ids::Hash32 hash;
  std::filesystem::path path;
  bool operator==(const VideoPreviewWork&) const = default;
};

inline constexpr std::size_t kMaxExamples = 5;

struct ScanReport {
  // Content-changed or gone paths, in the order found, at most 5.
  std::vector<std::string> examples;
  // For the received list.
  std::vector<qor_library::incoming::Record> records;
  // Hashes this scan took off the deleted-here list; the caller removes
  // them from its list and saves it once the apply has committed.
  std::vector<qor_record::ids::Hash32> taken_back;
  std::vector<Deferred> deferred;
  // Paths that awaited a full read and got their new-content decision.
  std::vector<std::string> pending_done;
  std::vector<JpegPreviewWork> jpeg_previews;
  std::vector<VideoPreviewWork> video_previews;

  std::uint64_t files = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t hashed = 0;
  std::uint64_t hashed_bytes = 0;
  std::uint64_t new_rows = 0;
  std::uint64_t moved = 0;
  std::uint64_t content_changed = 0;
  std::uint64_t gone = 0;
  std::uint64_t missing = 0;
  std::uint64_t restored = 0;
  std::uint64_t photos_added = 0;
  std::uint64_t added_by_record = 0;
  std::uint64_t added_by_record_elsewhere = 0;
  std::uint64_t added_by_content = 0;
  std::uint64_t added_in_phone_place = 0;
  std::uint64_t records_appended = 0;
  std::uint64_t not_from_a_phone = 0;
  std::uint64_t previews_recorded = 0;

  // Filled in by the library's scan operation; left 0 here.
  std::uint64_t list_ms = 0;
  std::uint64_t compare_ms = 0;
  std::uint64_t read_ms = 0;
  std::uint64_t apply_ms = 0;

  // The listing was incomplete and nothing was applied.
  bool incomplete = false;

  // Adds `other` in: counters summed (not the durations), examples up to
  // 5, every other list appended in order.
  void merge(ScanReport other);
  // Keeps the path as an example while there is room.
  void example(std::string_view rel_path);
};

// The deleted-here list as this scan sees it: the caller's list, less what
// the scan has already taken back. The list itself is only read, so that a
// rolled-back apply leaves it as it was.
class DeletedView {
 public:
  DeletedView(const qor_library::qordir::DeletedHere& list, const ScanReport& report)
      : list_(list), report_(report) {}
  bool contains(const qor_record::ids::Hash32& hash) const;

 private:
  const qor_library::qordir::DeletedHere& list_;
  const ScanReport& report_;
};

// Applies one scan (or one batch of it). Run while holding the index's
// writer lock and the deleted-here list's lock. `new_paths` is the set of
// this scan's new paths; without it, this apply's new and changed paths
// when the context has a received-list snapshot.
std::expected<ScanReport, qor_files::error::IndexError> apply_with(
    qor_library::index::Index& index, const ScanContext& ctx, Prepared prepared, Reads reads,
    const qor_library::qordir::DeletedHere& deleted,
    const std::optional<std::unordered_set<std::string>>& new_paths = {});

void defer(ScanReport& report, const ScanContext& ctx, const DiskFile& file);

// A missing photo back to "here", its open missing-files reports answered.
std::expected<void, qor_files::error::IndexError> restore_photo(qor_library::index::Index& index,
                                                                const qor_record::ids::Hash32& hash,
                                                                std::int64_t now_ms,
                                                                ScanReport& report);

// Records every preview file of a known photo; gives how many.
std::expected<std::uint64_t, qor_files::error::IndexError> record_previews(
    qor_library::index::Index& index, const std::filesystem::path& previews);

// Hands the report's records to the received list; a failure there is
// noted on the list and never fails the scan.
void write_records(const ScanContext& ctx, ScanReport& report, bool force);

// What is known of a photo about to be added, besides the file.
struct AddPhoto {
  std::int64_t time_ms = 0;
  std::uint8_t source = qor_library::index::photo_source::kPhone;
  std::optional<qor_record::ids::DeviceId> phone;
  std::optional<qor_record::ids::PersonId> person;
  bool write_record = false;
  std::uint8_t record_kind = qor_library::incoming::kFoundByContent;
  bool mtime_is_taken = false;
};

struct PhotoInput {
  const DiskFile& file;
  const qor_media::metadata::FileFacts& facts;
  AddPhoto params;
  qor_record::ids::Hash32 hash;
  std::uint64_t size = 0;
};

// "YYYY-MM-DDTHH:MM:SS.mmm".
std::string capture_local_text(const qor_media::metadata::LocalTime& local);

std::expected<void, qor_files::error::IndexError> add_photo(qor_library::index::Index& index,
                                                            const ScanContext& ctx,
                                                            const PhotoInput& in,
                                                            ScanReport& report);

// Decides what content not seen before under this file's name is.
std::expected<void, qor_files::error::IndexError> new_content(
    qor_library::index::Index& index, const ScanContext& ctx, const DiskFile& file,
    const Read& read, const qor_record::ids::Hash32& hash, const DeletedView& deleted,
    const std::unordered_set<std::string>& paths, ScanReport& report);

}  // namespace qor_library::scan
