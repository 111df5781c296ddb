#pragma once
// The state behind every handle of one open library. Its teardown is
// written out in the destructor, because the order matters: the warm-up
// stops first, the index and workers go next, and the folder lock is
// released last, just before the closed flag tells weak handles so.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "log_target.hpp"
#include "qor/files/own_changes.hpp"
#include "qor/library/core/folder_renames.hpp"
#include "qor/library/core/library.hpp"
#include "qor/library/core/preview_recording.hpp"
#include "qor/library/diskguard/guard.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/library/incoming/received_log.hpp"
#include "qor/library/index/index.hpp"
#include "qor/library/owners/effective.hpp"
#include "qor/library/qordir/deleted_here.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/lock.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/library/qordir/settings.hpp"
#include "qor/media/previews/worker.hpp"
#include "scan_state.hpp"
#include "store_group.hpp"
#include "store_parts.hpp"
#include "whole_previews.hpp"

namespace qor_library::core {

// Index meta key: "1" while an unfinished rebuild began with no usable
// received list, so that what the rebuild itself writes into the list is
// not taken for what phones sent.
inline constexpr std::string_view kRebuildListMark = "rebuild_list_unusable";

// The folder lock: taken by the open, or handed over by the caller as an
// open descriptor. Released when this goes.
class HeldLock {
 public:
  explicit HeldLock(qor_library::qordir::FolderLock lock) : lock_(std::move(lock)) {}
  explicit HeldLock(int fd) : fd_(fd) {}
  HeldLock(HeldLock&& o) noexcept : lock_(std::move(o.lock_)), fd_(std::exchange(o.fd_, -1)) {}
  HeldLock& operator=(HeldLock&&) = delete;
  ~HeldLock() { release(); }
  void release();

 private:
  std::optional<qor_library::qordir::FolderLock> lock_;
  int fd_ = -1;
};

struct WarmTask {
  std::shared_ptr<std::atomic<bool>> stop;
  std::thread thread;
};

struct Inner {
  // The remaining parts are filled in by the open.
  Inner(LibraryConfig config, qor_library::qordir::QorPaths paths,
        qor_library::diskguard::DiskGuard disk_guard, qor_library::incoming::Incoming incoming)
      : config(std::move(config)),
        paths(std::move(paths)),
        disk_guard(std::move(disk_guard)),
        incoming_folder(std::move(incoming)) {}
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;
  ~Inner();

  LibraryConfig config;
  qor_library::qordir::QorPaths paths;
  std::shared_ptr<qor_files::OwnChanges> own_changes;
  qor_library::qordir::FamilyJson family_info;
  std::shared_ptr<waiters::Writer> writer;
  std::shared_ptr<ReaderPool> readers = std::make_shared<ReaderPool>();
  std::mutex warm_mu;
  std::optional<WarmTask> warm;
  std::shared_ptr<qor_library::index::StartupGate> gate;
  std::shared_ptr<std::atomic<std::uint64_t>> read_ahead_rows =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::filesystem::path index_path;
  std::mutex deleted_mu;
  qor_library::qordir::DeletedHere deleted_list;
  std::unique_ptr<qor_library::incoming::ReceivedLog> received_list;
  std::shared_mutex folders_mu;
  qor_library::owners::EffectiveFolders folders;
  std::shared_mutex inputs_mu;
  qor_library::owners::FolderInputs inputs;
  std::mutex renames_written_mu;
  std::optional<std::string> renames_written;
  // The renames that wait, as last recorded (whether or not the file could
  // be written); under `renames_written_mu`.
  std::vector<WaitingRename> waiting_renames;
  // One folder application at a time, so that none writes `folders` from
  // an older copy.
  std::mutex apply_folders_mu;
  qor_library::diskguard::DiskGuard disk_guard;
  qor_library::incoming::Incoming incoming_folder;
  std::optional<qor_media::previews::PreviewWorker> preview_worker;
  // Finished previews on their way into the index.
  std::shared_ptr<PreviewRecording> preview_recording;
  std::mutex jpeg_queued_mu;
  std::set<qor_record::ids::Hash32> jpeg_queued;
  // The preview files the last forgetting pass and the pages since found
  // whole: a file not written since is not opened again by either.
  WholeFileMemory whole_previews;
  mutable std::mutex mass_guard_mu;
  MassGuard mass_guard;
  std::mutex maintenance_lock;
  std::mutex list_lock;
  std::mutex placement_lock;
  // Stores waiting for their group; the leader takes `placement_lock`.
  StoreQueue store_queue;
  // The name keys of the folders stores placed photos in last.
  store_parts::TakenNames taken_names;
  std::mutex preview_files_lock;
  std::mutex large_preview_failures_mu;
  std::map<qor_record::ids::Hash32, std::pair<std::int64_t, std::int64_t>> large_preview_failures;
  std::mutex video_queued_mu;
  std::set<qor_record::ids::Hash32> video_queued;
  std::mutex carry_lock;
  mutable std::mutex rebuilding_mu;
  bool rebuilding = false;
  mutable std::mutex scan_observer_mu;
  Library::ScanObserver scan_observer;
  std::mutex scan_progress_observer_mu;
  std::shared_ptr<const std::function<void(std::uint64_t, bool)>> scan_progress_observer;
  // The totals of recent photo-list filters, good while the writer's
  // turns stay at `turns` (see `waiters::Writer::turns`).
  struct PhotoTotalsMemo {
    std::mutex mu;
    std::uint64_t turns = 0;
    std::unordered_map<std::string, qor_library::index::PhotoTotals> by_filter;
  } photo_totals;
  std::mutex scan_batch_mu;
  std::pair<std::uint64_t, std::uint64_t> scan_batch{500, 2000};
  std::mutex scan_counts_mu;
  std::map<std::string, std::uint64_t> scan_counts;
  std::mutex scan_flag_mu;
  bool scan_flag = false;
  mutable std::mutex waiting_files_mu;
  std::set<std::filesystem::path> waiting_files;
  std::mutex scan_names_mu;
  std::set<std::string> scan_names;
  mutable std::mutex settings_lock;
  std::mutex taking_in_mu;
  std::set<std::tuple<std::int64_t, std::uint64_t, std::int64_t>> taking_in;
  // --- Scans: what they keep between runs.
  ScanState scan_state;
  // --- end
  // Shared with the batched preview write, which may run on a preview
  // thread that outlives the close.
  std::shared_ptr<waiters::Waiters> waiters = std::make_shared<waiters::Waiters>();
  std::optional<HeldLock> lock_file;
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

  // Plain values.
  qor_library::qordir::Settings settings;
  std::uint64_t index_number = 0;
  std::atomic<std::uint64_t> previews_made_elsewhere{0};
  std::uint64_t catalogue_filled = 0;
  std::uint64_t catalogue_stored = 0;
  std::atomic<bool> rename_waiting{false};
  std::atomic<bool> list_repair_wanted{false};
  std::atomic<bool> carry_closed{false};
  // Written by `set_viewer` while other threads read it.
  std::atomic<bool> viewer{false};
  // --- A Viewer's catalogue (viewer_catalogue.cpp): completed at least
  // once; holds open now; raised at every hold's start and end.
  std::atomic<bool> catalogue_complete{false};
  std::atomic<std::uint32_t> catalogue_holds{0};
  std::atomic<std::uint64_t> catalogue_generation{0};
  // The role word last written into family.json, when it differs from the
  // one read at open.
  std::mutex role_mu;
  std::optional<std::string> role_noted;
  // --- end
};

}  // namespace qor_library::core
