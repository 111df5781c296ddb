#pragma once
// The incoming folder: every file that reaches this computer from outside
// the library folders is written here first, as a part file beside its
// sidecar, and may enter the library only once its size and BLAKE3 hash
// were checked. A part is resumable: an item sent again after a broken
// connection continues at the end of the bytes already there.
//
// Layout: one sub-folder per device (the device on whose behalf the part is
// kept), holding "<transfer ID>.part" and "<transfer ID>.part.json".
//
// Every operation blocks on the disk. Two writers must never hold a
// `Transfer` of the same ID at once: callers serialise by ID. Disk room for
// the bytes still to come is the caller's to reserve before `begin`.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qor/files/error.hpp"
#include "qor/files/own_changes.hpp"
#include "qor/files/safe_fs.hpp"
#include "qor/library/incoming/part_meta.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_library::incoming {

using qor_files::error::IndexError;
using qor_record::ids::DeviceId;
using qor_record::ids::Hash32;
template <class T>
using Result = std::expected<T, IndexError>;

// A part that has not been begun again for this long is removed.
inline constexpr std::uint64_t kPartMaxAgeMs = 30ull * 24 * 60 * 60 * 1000;

// A transfer whose bytes were checked. The part file is closed and still
// named ".part"; the sidecar is still there for the caller to remove once
// the file is placed.
struct Finished {
  PartMeta meta;
  std::filesystem::path part_path;
  std::filesystem::path meta_path;
  Hash32 hash;
  std::uint64_t size = 0;
  DeviceId device;
};

// One open transfer, owned by one writer. Its part never holds more bytes
// than the sidecar's `expected_size`.
class Transfer {
 public:
  Transfer(PartMeta meta, qor_files::PartFile part, std::filesystem::path meta_path,
           DeviceId device)
      : meta_(std::move(meta)),
        part_(std::move(part)),
        meta_path_(std::move(meta_path)),
        device_(device),
        written_back_(part_.len) {}
  Transfer(Transfer&&) = default;
  // A transfer left unfinished gives back the room `begin` took ahead for
  // bytes that never came; every byte already in the part stays.
  ~Transfer();

  // The sidecar as `begin` wrote it.
  const PartMeta& meta() const { return meta_; }
  const std::filesystem::path& part_path() const { return part_.path; }
  const std::filesystem::path& meta_path() const { return meta_path_; }
  const DeviceId& device() const { return device_; }
  // Bytes in the part: after `begin` the resume point, then each write adds.
  std::uint64_t len() const { return part_.len; }

  // Appends the bytes. Refused with `SizeMismatch`, writing nothing, when
  // they would pass the expected size. On a failed write the count and the
  // hash stay as they were.
  Result<void> write(std::span<const std::uint8_t> bytes);
  Result<void> write(std::string_view bytes);

  // For an item whose size was unknown when it began (announced as the
  // largest value): the bytes written become the size `finish` checks.
  void take_written_size() { meta_.expected_size = part_.len; }

  // The hash of the bytes so far; the transfer is not changed. A caller with
  // no announced hash passes it to `finish`, so that only the size and a
  // hash in the sidecar are checked.
  Hash32 hash_so_far() const { return part_.hasher.finalize(); }

  // Syncs the part and checks its size, the expected hash and a hash in the
  // sidecar. A mismatch removes both files and is returned; a removal that
  // fails then is logged, and `cleanup` takes the files later.
  Result<Finished> finish(const qor_files::SafeFs& fs, const Hash32& expected) &&;

 private:
  PartMeta meta_;
  qor_files::PartFile part_;
  std::filesystem::path meta_path_;
  DeviceId device_;
  // Where the disk was last asked to start writing the part out: the bytes
  // after it are still only in memory.
  std::uint64_t written_back_ = 0;
};

struct CleanupCounts {
  // Parts removed because no sender asked for them in 30 days.
  std::uint64_t expired = 0;
  // Parts removed because their sidecar was missing or unreadable.
  std::uint64_t unreadable = 0;
  friend bool operator==(const CleanupCounts&, const CleanupCounts&) = default;
};

class Incoming {
 public:
  // Touches no file.
  Incoming(std::filesystem::path root, std::shared_ptr<qor_files::OwnChanges> own)
      : root_(std::move(root)), fs_(std::move(own)) {}

  const std::filesystem::path& root() const { return root_; }
  const qor_files::SafeFs& fs() const { return fs_; }

  // (part path, sidecar path). No check is made.
  std::pair<std::filesystem::path, std::filesystem::path> paths(const DeviceId& device,
                                                                std::string_view transfer) const;

  // The sidecar when it is a readable version-1 `PartMeta`; none otherwise.
  static std::optional<PartMeta> read_meta(const std::filesystem::path& sidecar);

  // The bytes already received of the item the offer describes, when they
  // may be kept: 1 to `expected_size`. None for no bytes, another item, a
  // part too long, or an ID that is not a transfer ID.
  std::optional<std::uint64_t> resume_offset(const DeviceId& device, const PartMeta& offer) const;

  // Opens the transfer: the part is kept when the stored sidecar is for the
  // same item, else it starts empty. The sidecar is durable before any new
  // byte is written.
  Result<Transfer> begin(const DeviceId& device, PartMeta meta, std::uint64_t now_ms) const;

  // Removes the part, then the sidecar; missing files are no error.
  Result<void> discard(const DeviceId& device, std::string_view transfer) const;

  // Removes parts older than 30 days (by the sidecar's `updated_ms`) and
  // parts without a readable sidecar, sidecars without a part and the
  // leftovers of interrupted writes. No incoming folder gives (0, 0).
  Result<CleanupCounts> cleanup(std::uint64_t now_ms) const;

 private:
  Result<qor_files::PartFile> open_within(const std::filesystem::path& part_path,
                                          std::uint64_t expected_size) const;

  std::filesystem::path root_;
  qor_files::SafeFs fs_;
};

}  // namespace qor_library::incoming
