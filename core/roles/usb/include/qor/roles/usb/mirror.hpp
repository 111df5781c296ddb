#pragma once
// One Mirror folder on a drive and its copy pass: the pass takes the drive
// lock, refreshes the drive index, plans, lets the mass-change guard veto,
// then puts files into the day trash, moves files and copies photos, each
// copy staged in the drive's incoming folder and checked again by reading it
// back from the drive before it takes its place. Every pass ends in one of
// eight outcomes, also when the drive fills up or is pulled out.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "qor/library/diskguard/guard.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/record/formats/ids.hpp"
#include "qor/roles/usb/drive_index.hpp"
#include "qor/roles/usb/env.hpp"
#include "qor/roles/usb/error.hpp"
#include "qor/roles/usb/guard.hpp"
#include "qor/roles/usb/layout.hpp"
#include "qor/roles/usb/plan.hpp"
#include "qor/roles/usb/trash.hpp"

namespace qor_roles::usb {

using qor_record::ids::DeviceId;

// How a pass reads the library.
class PhotoSource {
 public:
  virtual ~PhotoSource() = default;
  virtual std::expected<std::vector<ReplicaItem>, MirrorError> items() const = 0;
  // A present library file with that content; none when there is none.
  virtual std::expected<std::optional<std::filesystem::path>, MirrorError> file(
      const Hash32& hash) const = 0;
};

struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  bool operator==(const Progress&) const = default;
};

using ProgressFn = std::function<void(const Progress&)>;

// In this order.
enum class PassOutcome : std::uint8_t {
  complete,
  incomplete,
  interrupted,
  cancelled,
  drive_full,
  paused_by_guard,
  home_paused,
  not_plugged_in,
};

std::string_view outcome_name(PassOutcome outcome);

struct PassOptions {
  explicit PassOptions(DeviceId doing)
      : stop(std::make_shared<std::atomic<bool>>(false)), device(doing) {}

  std::unordered_set<Hash32> trash_hashes;
  std::optional<std::filesystem::path> log_folder;
  std::shared_ptr<std::atomic<bool>> stop;
  DeviceId device;
  std::shared_ptr<RecordSink> record_sink;
  std::shared_ptr<const ProgressFn> progress;
  bool home_paused = false;
};

struct PassReport {
  PassOutcome outcome = PassOutcome::incomplete;
  // The guard's trip of a pass stopped by it.
  std::optional<guard::Trip> trip;
  std::uint64_t started_ms = 0;
  std::uint64_t finished_ms = 0;
  std::uint64_t copied = 0;
  std::uint64_t copied_bytes = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t moved = 0;
  std::uint64_t trashed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t too_large = 0;
  std::uint64_t failed = 0;
  std::uint64_t missing = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // What went wrong after the pass was complete without changing its
  // outcome (the family record refusing the status entry).
  std::vector<std::string> warnings;

  static PassReport started(std::uint64_t now_ms);
  // Sets only the outcome and the finishing time.
  void ended(PassOutcome how, std::uint64_t now_ms);
};

// A photo's copy on the drive.
struct DriveCopy {
  std::filesystem::path file;
  std::string rel;
  Hash32 hash;
  bool operator==(const DriveCopy&) const = default;
};

enum class CopyResult : std::uint8_t { copied, failed, drive_full, stopped };

// (folder part, file name) of a drive path, split at its last "/".
std::pair<std::string_view, std::string_view> split_rel(std::string_view rel);

// The guard file of a drive among this computer's drive state files; read
// also while the drive is not plugged in, when there is no UsbMirror.
std::filesystem::path drive_guard_file(const std::filesystem::path& state_folder,
                                       std::string_view drive);

class UsbMirror {
 public:
  // A folder without mirror.json is not_a_mirror. The drive text of
  // mirror.json names the state files on this computer, so it must be a
  // drive ID (invalid "drive ID" otherwise).
  static std::expected<UsbMirror, MirrorError> open(std::shared_ptr<const env::Env> env,
                                                    const std::filesystem::path& folder,
                                                    std::filesystem::path state_folder);
  static std::expected<UsbMirror, MirrorError> from_parts(std::shared_ptr<const env::Env> env,
                                                          DriveLayout layout, MirrorJson mirror,
                                                          std::filesystem::path state_folder);

  const DriveLayout& layout() const { return layout_; }
  const MirrorJson& mirror() const { return mirror_; }
  std::filesystem::path index_file() const;
  std::filesystem::path guard_file() const;

  // mirror.json is a regular file, reached without a link.
  bool plugged_in() const;

  std::expected<PassReport, MirrorError> run_pass(const PhotoSource& source,
                                                  const PassOptions& options) const;

  // Puts back the newest trashed file of each hash under the drive lock,
  // taken in the name of `device`.
  std::expected<trash::RestoreReport, MirrorError> restore(const DeviceId& device,
                                                           std::span<const Hash32> hashes) const;

  std::vector<DriveCopy> copies_of(std::span<const Hash32> hashes) const;
  std::optional<std::filesystem::path> file_for(const Hash32& hash) const;

  DriveIndex saved_index() const;
  Result<void> save_index(const DriveIndex& index) const;
  guard::MassGuard guard() const;

  // The steps of a pass, on the pass's index (changed in place). A step
  // whose file the index no longer holds with the planned content does
  // nothing and succeeds.
  std::expected<void, MirrorError> apply_move(DriveIndex& index, const MoveOp& op) const;
  std::expected<void, MirrorError> apply_trash(DriveIndex& index, const TrashOp& op) const;
  // Copies the record's log files that the drive lacks or holds shorter.
  std::expected<void, MirrorError> sync_logs(const std::filesystem::path& source) const;

  // What one copy step needs besides the handle; `device` is the st_dev
  // the drive root had when the pass began.
  struct CopyContext {
    const PhotoSource& source;
    const qor_library::incoming::Incoming& incoming;
    const qor_library::diskguard::DiskGuard& disk;
    const PassOptions& options;
    Progress& progress;
    std::optional<dev_t> device;
  };
  std::expected<CopyResult, MirrorError> copy_one(const CopyContext& ctx, DriveIndex& index,
                                                  const CopyOp& op) const;

  // Whether mirror.json is a regular file on the root's device, and that
  // device is `device` when given.
  bool present(std::optional<dev_t> device) const;

 private:
  UsbMirror(std::shared_ptr<const env::Env> env, DriveLayout layout, MirrorJson mirror,
            std::filesystem::path state_folder)
      : env_(std::move(env)),
        layout_(std::move(layout)),
        mirror_(std::move(mirror)),
        state_folder_(std::move(state_folder)) {}

  std::expected<PassReport, MirrorError> run_pass_locked(PassReport report,
                                                         const PhotoSource& source,
                                                         const PassOptions& options,
                                                         dev_t device) const;
  std::expected<PassReport, MirrorError> finish(PassReport report, const DriveIndex& index,
                                                PassOutcome how) const;
  Result<void> write_complete(const PassReport& report, const DeviceId& device) const;

  std::shared_ptr<const env::Env> env_;
  DriveLayout layout_;
  MirrorJson mirror_;
  std::filesystem::path state_folder_;
};

}  // namespace qor_roles::usb
