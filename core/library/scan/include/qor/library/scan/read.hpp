#pragma once
// The third step of a scan: every new and changed file hashed with BLAKE3
// and, on a full read, judged by its first bytes and its media facts read.
// Runs without any index lock, on up to 16 threads.
//
// Listed files may have been swapped meanwhile: every open here is
// non-blocking and refuses what is not a regular file, so a FIFO or device
// put in a photo's place cannot hang the scan.

#include <cstdint>
#include <optional>
#include <vector>

#include "qor/files/platform.hpp"
#include "qor/library/scan/compare.hpp"
#include "qor/library/scan/context.hpp"
#include "qor/library/scan/listing.hpp"
#include "qor/media/metadata/facts.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::scan {

// Why a file was not read.
namespace read_reason {
inline constexpr std::uint8_t kRead = 0;
// Being written (changed in the last 3 s), or changed while it was read.
inline constexpr std::uint8_t kChanging = 1;
// Opening, reading or its status failed, or it is no regular file.
inline constexpr std::uint8_t kUnreadable = 3;
}  // namespace read_reason

// A file counts as being written while its time lies in (now - 3000 ms,
// now + 1000 ms] of the context's clock.
inline constexpr std::int64_t kBusyBeforeMs = 3000;
inline constexpr std::int64_t kBusyAfterMs = 1000;

struct Read {
  // Hashed completely, and unchanged meanwhile.
  bool read = false;
  // Its status when opened; set when read.
  std::uint64_t size = 0;
  std::int64_t mtime_ms = 0;
  // Only after a full read.
  std::optional<qor_media::metadata::FileFacts> facts;
  // None when not read or when its status could not be taken.
  std::optional<qor_files::platform::FileId> file_id;
  // The size read, or the listed size when not read.
  std::uint64_t counted_size = 0;
  // Present exactly when read.
  std::optional<qor_record::ids::Hash32> hash;
  // It may be taken in as a photo or video.
  bool may_take = false;
  // Its content is recognised as a photo or video.
  bool is_media = false;
  std::uint8_t reason = read_reason::kRead;
};

struct Reads {
  // One per prepared new file, in order.
  std::vector<Read> new_reads;
  // One per prepared changed pair, in order.
  std::vector<Read> changed_reads;
};

// Reads the new files in full, then the changed ones: in full during a
// rebuild or when their path awaits a full read, else hash only. Never
// fails.
Reads read(const Prepared& prepared, const ScanContext& ctx);

// One file; `full` adds the head verdict and the media facts. Public for
// the take-in of chosen files and the folder watcher.
Read read_file(const DiskFile& file, bool full, const ScanContext& ctx);

}  // namespace qor_library::scan
