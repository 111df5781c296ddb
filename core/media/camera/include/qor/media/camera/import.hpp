#pragma once
// Taking a camera's or card's new items into the library: each one copied
// from its first byte into a part file of the incoming folder against a
// disk-space reservation, checked by size and BLAKE3 hash, and handed to
// the library, which places it in the folder of the camera's source. The
// `Seen` list remembers what was taken, so the next import skips it unread.
//
// Everything here blocks; run it on a thread of its own, never on the async
// workers.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/files/error.hpp"
#include "qor/library/diskguard/guard.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/media/camera/seen.hpp"
#include "qor/media/camera/storage.hpp"
#include "qor/media/camera/target.hpp"
#include "qor/media/metadata/zone.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_media::camera {

using qor_files::error::IndexError;
using qor_record::ids::Hash32;
using qor_record::ids::PersonId;
using qor_record::ids::SourceId;

// The library's answer to a finished file.
enum class StoreAnswer : std::uint8_t {
  Stored,       // placed anew
  AlreadyHere,  // a photo with that hash was already in the library
  Declined,     // not taken (a photo deleted here); the part file is gone
};
struct StoreResult {
  StoreAnswer answer = StoreAnswer::Stored;
  Hash32 hash;
};

// What the import needs of the library: a look at the photo index by hash
// and the hand-over of a finished file. The library itself is one; tests
// use a stand-in.
class CameraLibrary {
 public:
  virtual ~CameraLibrary() = default;
  // The status number of the photo with this hash (1 here, 4 deleted here,
  // others missing or elsewhere), none when there is no such photo.
  virtual std::expected<std::optional<std::uint8_t>, IndexError> photo_status(
      const Hash32& hash) = 0;
  // Places the finished file (or declines it and removes it) and removes
  // its sidecar.
  virtual std::expected<StoreResult, IndexError> store_from(
      qor_library::incoming::Finished finished, const CameraTarget& target) = 0;
};

inline constexpr std::uint8_t kPhotoHere = 1;
inline constexpr std::uint8_t kPhotoDeletedHere = 4;

// What an import works with; everything must outlive it.
struct ImportContext {
  CameraLibrary& library;
  const qor_library::incoming::Incoming& incoming;
  const qor_library::diskguard::DiskGuard& guard;
  qor_clock::SharedClock clock;
  // The library's hidden cache folder; camera memory lives in "cameras".
  std::filesystem::path cache;
  // The library's time-zone rules, for the capture times of RAW files.
  qor_media::metadata::SharedZone zone;
};

// The path of a source's seen list, and the list itself (empty when the
// file is missing or unreadable).
std::filesystem::path camera_seen_path(const std::filesystem::path& cache, const SourceId& source);
Seen camera_seen(const std::filesystem::path& cache, const SourceId& source);
// Written durably; failures are ignored (the next import copies those
// items again and the library knows them by hash).
void remember_seen(const qor_files::SafeFs& fs, const std::filesystem::path& cache,
                   const SourceId& source, const Seen& seen);

enum class Ending : std::uint8_t {
  Done = 0,
  Stopped = 1,
  Disconnected = 2,
  Stalled = 3,
  DiskFull = 4
};
std::string_view to_string(Ending ending);
std::ostream& operator<<(std::ostream& os, Ending ending);

struct Progress {
  std::uint64_t items_done = 0;
  std::uint64_t items_total = 0;
  std::uint64_t bytes_total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t new_bytes = 0;
  std::uint64_t item_total = 0;  // 0 in the report after an item
  std::uint64_t item_done = 0;   // 0 in the report after an item
  friend bool operator==(const Progress&, const Progress&) = default;
};
using ProgressFn = std::function<void(const Progress&)>;

struct CameraReport {
  std::vector<Hash32> stored_hashes;
  std::uint64_t imported = 0;
  std::uint64_t stored = 0;
  std::uint64_t photos = 0;
  std::uint64_t videos = 0;
  std::uint64_t planned = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;
  Ending ending = Ending::Done;
};

struct ItemOutcome {
  enum class Kind : std::uint8_t { AlreadyHere = 0, Stored = 1, Skipped = 2 } kind = Kind::Skipped;
  Hash32 hash;  // not for Skipped
};

// Imports the planned items (indices into `items`) in order. The stop flag
// is read between items only; the seen list is used and written back, also
// after a stop or a pulled card, when `remember` is set. While one item is
// flushed and stored, the next is already copied on a thread of its own;
// it is counted, reported and stored only in its turn, and a copy the
// import ends before is removed.
CameraReport import_camera(const ImportContext& ctx, std::shared_ptr<const CameraStorage> storage,
                           const std::vector<CardItem>& items, const std::vector<std::size_t>& plan,
                           const CameraTarget& target, bool remember, const std::atomic<bool>& stop,
                           const ProgressFn& progress);

// One item. `progress` gets the base numbers of the import with the item's
// own bytes added as they are copied.
std::expected<ItemOutcome, IndexError> import_camera_item(
    const ImportContext& ctx, const std::shared_ptr<const CameraStorage>& storage,
    const std::vector<CardItem>& items, std::size_t index, const CameraTarget& target,
    const Seen& seen, const Progress& base, const ProgressFn& progress);

// A RAW item's capture time from the DateTimeOriginal of the first photo of
// the same folder and stem, read in the library's zone; none for others.
std::optional<std::int64_t> raw_capture_ms(const ImportContext& ctx,
                                           const std::shared_ptr<const CameraStorage>& storage,
                                           const std::vector<CardItem>& items,
                                           const CardItem& item);

// The part files' device for a source: its 16 bytes and 16 zero bytes.
qor_record::ids::DeviceId camera_device(const SourceId& source);
// The transfer ID of an item of a source.
std::string camera_transfer_id(const SourceId& source, const CardItem& item);

}  // namespace qor_media::camera
