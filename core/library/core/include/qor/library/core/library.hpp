#pragma once
// One photo folder opened by this computer: its hidden folder, its lock, its
// lists, its photo index with the read pool, its preview worker and the
// folder owners, behind one shared handle. Every part of the engine that
// works on the library holds a `Library`; background threads hold a
// `WeakLibrary`, so that the library closes, and its folder lock is
// released, when the last `Library` goes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/files/error.hpp"
#include "qor/files/trash/trash.hpp"
#include "qor/library/core/carry.hpp"
#include "qor/library/core/drive_back.hpp"
#include "qor/library/core/photo_reads.hpp"
#include "qor/library/core/reader_pool.hpp"
#include "qor/library/core/store.hpp"
#include "qor/library/core/unknown_files.hpp"
#include "qor/library/core/viewer_cache.hpp"
#include "qor/library/core/waiters.hpp"
#include "qor/library/diskguard/guard.hpp"
#include "qor/library/diskguard/space.hpp"
#include "qor/library/incoming/incoming.hpp"
#include "qor/library/incoming/record.hpp"
#include "qor/library/incoming/snapshot.hpp"
#include "qor/library/index/index.hpp"
#include "qor/library/owners/effective.hpp"
#include "qor/library/owners/inputs.hpp"
#include "qor/library/qordir/family_json.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/library/qordir/settings.hpp"
#include "qor/library/replica/item.hpp"
#include "qor/library/scan/apply.hpp"
#include "qor/library/scan/listing.hpp"
#include "qor/library/watch/watcher.hpp"
#include "qor/media/metadata/zone.hpp"
#include "qor/media/previews/worker.hpp"
#include "qor/record/formats/ids.hpp"

// Camera and card imports (camera_import.hpp has the whole types).
namespace qor_media::camera {
class CameraStorage;
struct CardItem;
class Seen;
struct CameraPlan;
struct CameraReport;
struct ItemOutcome;
struct Progress;
}  // namespace qor_media::camera

// A Viewer computer's catalogue and kept albums (viewer.hpp has the whole
// types).
namespace qor_library::core::viewer {
struct CatalogueReport;
class CatalogueHold;
struct KeptWant;
struct KeptRename;
}  // namespace qor_library::core::viewer

// Extra copies (extra_copies.hpp has the whole types).
namespace qor_library::core::extra_copies {
struct ExtraCopyItem;
struct ExtraSummary;
struct ExtraDeleteReport;
}  // namespace qor_library::core::extra_copies

namespace qor_library::core {

using qor_files::error::IndexError;
template <class T>
using Result = std::expected<T, IndexError>;

// What tests cannot cause otherwise.
struct LibrarySeams {
  // Passed to the index open.
  qor_library::index::Seams index;
  // Called on the warm-up thread with its stop flag after its handles
  // opened, before they go into the pool.
  std::function<void(const std::atomic<bool>& stop)> before_warm_pool;
  // False: no warm-up thread; reads open their handles.
  bool warm_readers = true;
  // Passed to every scan's walk.
  qor_library::scan::WalkSeams walk;
  // Called between listing the preview rows whose files are gone and
  // forgetting each batch of them.
  std::function<void()> before_forget_batch;
  // Carried photos: called by `carry_place` with the carry lock held, once
  // the sidecar is written and before the photo is moved in; and by
  // `carry_free` between its hashing and its second hold of the lock.
  std::function<void()> carry_sidecar_written;
  std::function<void()> carry_free_hashed;
  // When set, every `safe_fs()` of the library runs its steps through it.
  qor_files::SafeFs::StepHook files;
  // Called on the deciding thread just before an on-demand large preview
  // decodes its original.
  std::function<void(const qor_record::ids::Hash32&)> before_large_preview_decode;
  // Called with each catalogue batch's number (from 0) once the batch holds
  // the writer, before its transaction.
  std::function<void(std::size_t batch)> catalogue_batch;
};

struct LibraryConfig {
  std::filesystem::path photo_folder;
  std::string engine_version;
  qor_clock::SharedClock clock = qor_clock::SystemClock::shared();
  // Capture dates are read in these rules.
  qor_media::metadata::SharedZone zone = std::make_shared<const qor_media::metadata::SystemZone>();
  qor_library::diskguard::SharedSpaceSource space = qor_library::diskguard::SystemSpace::shared();
  std::optional<std::filesystem::path> index_folder;
  // Written into the lock file (see `computer_name`).
  std::string host;
  std::shared_ptr<const qor_files::trash::Trash> trash = qor_files::trash::SystemTrash::shared();
  qor_record::ids::DeviceId device;
  // The caller expects the folder to be its library already.
  bool known = false;
  LibrarySeams seams;
};

// The mass-change guard's record.
struct MassGuard {
  std::vector<std::pair<std::int64_t, std::uint64_t>> events;
  std::vector<std::string> examples;
  std::uint64_t changed = 0;
  std::uint64_t tracked = 0;
  bool tripped = false;
};

// What the engine is shown while the mass-change guard is tripped.
struct MassChangeTrip {
  std::vector<std::string> examples;
  std::uint64_t changed = 0;
  std::uint64_t tracked = 0;
};

// One message of a phone's recheck: a slice of each list, and whether
// more messages follow.
struct RecheckMessage {
  std::vector<qor_record::ids::Hash32> missing;
  std::vector<qor_record::ids::Hash32> deleted;
  bool more = false;
};

// For one phone: the photos from it that are missing here, and the photos
// deleted here that it need not keep; each ascending.
struct RecheckLists {
  std::vector<qor_record::ids::Hash32> missing;
  std::vector<qor_record::ids::Hash32> deleted;

  // The lists cut into messages of at most `per_list` entries of each (0
  // counts as 1), in order; always at least one message.
  std::vector<RecheckMessage> messages(std::size_t per_list) const;
};

struct Inner;
class Library;
struct StoreTicket;
struct StoreDraft;

// Does not keep the library open.
class WeakLibrary {
 public:
  WeakLibrary() = default;
  // None once the library is gone; the closed flag is not consulted.
  std::optional<Library> upgrade() const;
  // True only after the library's folder lock was released.
  bool is_closed() const { return !closed_ || closed_->load(std::memory_order_acquire); }

 private:
  friend class Library;
  WeakLibrary(std::weak_ptr<Inner> inner, std::shared_ptr<std::atomic<bool>> closed)
      : inner_(std::move(inner)), closed_(std::move(closed)) {}
  std::weak_ptr<Inner> inner_;
  std::shared_ptr<std::atomic<bool>> closed_;
};

struct Opened;

// Setting up and taking over a folder, and delete plans (create.hpp,
// delete_plan.hpp).
struct NewFamily;
struct DeletePlanItem;
struct DeleteReport;

class Library {
 public:
  // Opens the folder and takes its lock.
  static Result<Opened> open_with(LibraryConfig config,
                                  const qor_library::owners::FolderInputs& inputs, bool background);
  // As `open_with`; `held_lock` is the lock file's descriptor when the
  // caller holds the lock already (it is then owned by the open, and
  // closed on failure), else -1.
  static Result<Opened> open_holding(LibraryConfig config,
                                     const qor_library::owners::FolderInputs& inputs,
                                     bool background, int held_lock);

  // Setting up and taking over a folder, the recovery-words mark and
  // delete plans (create.hpp, delete_plan.hpp).
  // Sets up the hidden folder of a new library and opens it.
  static Result<Opened> create(LibraryConfig config, const NewFamily& family,
                               const qor_library::owners::FolderInputs& inputs);
  static Result<Opened> create_with_recovery_mark(
      LibraryConfig config, const NewFamily& family,
      const qor_library::owners::FolderInputs& inputs,
      std::optional<qor_library::qordir::RecoveryWordsMark> mark);
  // Opens a folder of `family` that this device or another device of the
  // family set up; the latter becomes this device's.
  static Result<Opened> take_over(LibraryConfig config, std::string_view family,
                                  const qor_library::owners::FolderInputs& inputs);
  // Each keeps every other member of settings.json.
  Result<void> set_recovery_words_mark(qor_library::qordir::RecoveryWordsMark mark) const;
  Result<void> clear_recovery_words_mark() const;
  // What deleting each photo here would do, in the order given; unknown
  // photos and photos deleted here are left out.
  Result<std::vector<DeletePlanItem>> delete_plans(
      std::span<const qor_record::ids::Hash32> hashes) const;

  // Storing received files, a phone's offers and preview requests
  // (store.hpp). Stores run on blocking threads, one at a time.
  Result<StoreOutcome> store_from(qor_library::incoming::Finished finished,
                                  std::optional<CameraTarget> camera) const;
  Result<StoreOutcome> store(qor_library::incoming::Finished finished) const;
  // Several files, answered in their order, each as `store_from` would;
  // they share their flushes and their index transaction.
  std::vector<Result<StoreOutcome>> store_all(std::vector<qor_library::incoming::Finished> files,
                                              std::optional<CameraTarget> camera) const;
  // At the item's own path; a photo deleted here is refused unless `asked`.
  Result<StoreOutcome> store_replica(qor_library::incoming::Finished finished,
                                     const qor_library::replica::ReplicaItem& item) const;
  Result<StoreOutcome> store_replica_inner(qor_library::incoming::Finished finished,
                                           const qor_library::replica::ReplicaItem& item,
                                           bool asked) const;
  // Whether the photo is wanted here; whether it belongs here.
  Result<bool> lacks(const qor_record::ids::Hash32& hash) const;
  Result<bool> holds(const qor_record::ids::Hash32& hash) const;
  // A file in the destination (or listed under its owner folders) that
  // holds these bytes and is not recorded as a photo. Never fails.
  std::optional<FoundCopy> find_unrecorded_copy(const qor_record::ids::Hash32& hash,
                                                std::uint64_t size,
                                                const std::filesystem::path& folder,
                                                std::string_view rel_folder,
                                                const qor_library::names::FileName& name,
                                                std::optional<std::string_view> preferred) const;
  Result<Decision> decide(const Offer& offer) const;
  // The drive's file-size limit and the free-space guard.
  Result<Decision> need(std::optional<std::uint64_t> size) const;
  // Failures of the list are counted there, not answered.
  void record_received(std::string_view rel_path, const qor_record::ids::Hash32& hash,
                       std::uint64_t size, std::int64_t now_ms,
                       std::optional<qor_record::ids::PersonId> person,
                       std::optional<qor_record::ids::DeviceId> phone, std::uint8_t kind) const;
  // Each hash is queued once per open.
  void queue_jpeg_previews(std::span<const JpegRequest> items) const;
  void queue_video_preview(const qor_record::ids::Hash32& hash, std::filesystem::path path) const;
  // The phone's 1600 px preview, kept as sent; the 320 px one is made here.
  Result<void> store_phone_preview(qor_library::incoming::Finished finished,
                                   const qor_record::ids::Hash32& hash) const;
  std::optional<std::filesystem::path> preview_file(const qor_record::ids::Hash32& hash,
                                                    std::uint32_t px) const;
  std::uint64_t previews_finished() const;
  std::pair<bool, std::uint64_t> wait_previews_for(std::chrono::nanoseconds limit) const;

  WeakLibrary downgrade() const;

  // --- The file layer that notes every change as this library's own, so
  // that the folder watcher passes over it (safe_fs.cpp).
  qor_files::SafeFs safe_fs() const;
  // --- end

  // The incoming folder of received part files, and the free-space guard
  // of the library's disk; both live as long as the library.
  const qor_library::incoming::Incoming& incoming() const;
  const qor_library::diskguard::DiskGuard& disk_guard() const;

  // The writer, counted among the waiters while this blocks.
  waiters::WriterGuard lock_index() const;
  // The writer without counting this thread among the waiters: for a long
  // run of transactions that gives way to the counted waiters between them.
  waiters::WriterGuard lock_index_uncounted() const;
  template <class F>
  auto with_index(F&& op) const -> std::invoke_result_t<F&, qor_library::index::Index&> {
    auto guard = lock_index();
    return op(*guard);
  }
  // Runs `read(Index&)`, which gives a `Result`, in one read transaction
  // on a pooled read handle; on the writer when no read handle can serve.
  template <class F>
  auto with_reader(F&& read) const -> std::invoke_result_t<F&, qor_library::index::Index&>;
  // The read with the change stamp taken in the same transaction; its
  // handle part is this library's, so that stamps of different read
  // handles are equal while the rows are unchanged.
  template <class F>
  auto read_stamped(F&& read) const -> Result<
      std::pair<qor_library::index::RowsStamp,
                typename std::invoke_result_t<F&, qor_library::index::Index&>::value_type>>;
  Result<qor_library::index::RowsStamp> read_stamp() const;

  // Photos here: their number and bytes.
  Result<qor_library::index::PhotoTotals> photo_totals() const;

  // The reads of the screens and the phones' timeline. Each runs in one read
  // transaction on a read handle (the writer when none can serve), on the
  // caller's blocking thread. Where the Viewer flag counts, photos kept on
  // the Photo home count with those here.
  //
  // One page of the query's photos, newest capture first, with the totals
  // of the whole query. A bad cursor is `Invalid` "cursor", found before
  // anything is read. A page answered opens the start-up gate.
  Result<PhotoPage> photos(const PhotoQuery& query) const;
  // The filter's totals, counted on `ix` or kept from an earlier count
  // made while the writer's turns were `turns`, read before `ix`'s read
  // transaction began.
  Result<qor_library::index::PhotoTotals> photo_totals(
      qor_library::index::Index& ix, const qor_library::index::PhotoFilter& filter, bool elsewhere,
      std::uint64_t turns) const;
  // None without a row, and for a photo deleted here.
  Result<std::optional<PhotoDetails>> photo(const qor_record::ids::Hash32& hash) const;
  // The photo's status code; none without a row.
  Result<std::optional<std::uint8_t>> photo_state(const qor_record::ids::Hash32& hash) const;
  // Every missing photo, newest capture first, undated last.
  Result<std::vector<MissingItem>> missing() const;
  // Photos per month of their local capture time, newest month first; the
  // query's limit and cursor do not apply (Viewer flag).
  Result<std::vector<qor_library::index::MonthCount>> calendar_of(const PhotoQuery& query) const;
  // Photos with both coordinates (Viewer flag).
  Result<std::vector<qor_library::index::PhotoSpot>> photo_spots() const;
  // Photos here per sending device.
  Result<std::vector<qor_library::index::DeviceTotal>> device_totals() const;
  // At most `max` hashes in page order, with the count and bytes of every
  // match; the cursor does not apply (Viewer flag).
  Result<qor_library::index::MatchingHashes> photo_hashes(const PhotoQuery& query,
                                                          std::uint64_t max) const;
  // Present copies of each photo in person folders and elsewhere (not
  // "Albums"); photos without one are absent.
  Result<std::map<qor_record::ids::Hash32, std::uint32_t>> file_counts(
      std::span<const qor_record::ids::Hash32> hashes) const;
  // The extra copies over the query's photos and their bytes (Viewer flag).
  Result<qor_library::index::PhotoTotals> extra_totals(const PhotoQuery& query) const;
  // HEIC photos here.
  Result<std::uint64_t> heic_photos() const;
  // The bytes of these photos in any status; each counts once.
  Result<std::uint64_t> photos_bytes(std::span<const qor_record::ids::Hash32> hashes) const;
  // List entries in the order asked, in any status; hashes without a row
  // are left out.
  Result<std::vector<PhotoItem>> photo_items(std::span<const qor_record::ids::Hash32> hashes) const;
  // Distinct photos here with a present file inside `folder` (ASCII case
  // ignored) and the latest time one of them arrived.
  Result<qor_library::index::CameraFolderTotals> camera_folder_totals(
      std::string_view folder) const;
  // The recorded preview sizes of the photo whose file is a whole JPEG,
  // read on the caller's handle.
  Result<std::vector<std::uint32_t>> previews_of(qor_library::index::Index& ix,
                                                 const qor_record::ids::Hash32& hash) const;
  // Whether the original can be opened here: always for a photo here, for
  // a catalogue photo when a copy is present or cached, never otherwise.
  Result<bool> original_here(qor_library::index::Index& ix,
                             const qor_library::index::PhotoRow& row) const;
  // Where a Viewer keeps the fetched original of the photo. Pure.
  std::filesystem::path cache_path(const qor_record::ids::Hash32& hash,
                                   std::string_view original_name) const;

  // --- A Viewer's cache of opened originals and its previews on demand
  // (viewer_cache.cpp, viewer_previews.cpp). Each blocks on the disk and the
  // index: run them on blocking threads, never on the async workers.
  // The sizes of the cache's files added up. Never fails.
  std::uint64_t cache_bytes() const;
  // Removes cache files, least recently used first, until the cache holds
  // at most `limit` bytes, never one of a photo in `keep`; then trims the
  // previews made on demand to a tenth of the limit.
  Result<viewer::EvictReport> evict_cache(std::uint64_t limit,
                                          const std::set<qor_record::ids::Hash32>& keep) const;
  // The previews made on demand, oldest first, down to `limit` bytes as
  // their rows record them; (previews removed, their bytes).
  Result<std::pair<std::uint64_t, std::uint64_t>> trim_made_previews(
      std::uint64_t limit, const std::set<qor_record::ids::Hash32>& keep) const;
  // The photo's original on this computer: its chosen present library
  // file, else its cache file (which then counts as used now).
  Result<std::optional<std::filesystem::path>> local_original(
      const qor_record::ids::Hash32& hash) const;
  // Moves a fetched original into the cache; the cache path.
  Result<std::filesystem::path> store_cached_original(qor_library::incoming::Finished finished,
                                                      std::string_view original_name) const;
  // The 1600 px preview of a photo, made here from its original when it is
  // missing (on a Viewer only); none when it cannot be made now.
  Result<std::optional<std::filesystem::path>> make_large_preview(
      const qor_record::ids::Hash32& hash) const;
  Result<std::optional<std::filesystem::path>> make_large_preview_from(
      const qor_record::ids::Hash32& hash, const std::filesystem::path& original) const;
  // Failed on-demand previews are not tried again for 5 minutes unless
  // the original's time changes.
  void note_large_preview_failed(const qor_record::ids::Hash32& hash,
                                 std::int64_t modified_ms) const;
  bool large_preview_failed_lately(const qor_record::ids::Hash32& hash,
                                   std::int64_t modified_ms) const;
  // A preview fetched from another computer: `Invalid` "a preview that is
  // no JPEG" for other bytes or sizes, writing nothing.
  Result<void> store_preview_bytes(const qor_record::ids::Hash32& hash, std::uint32_t px,
                                   std::span<const std::uint8_t> bytes) const;
  // The same for a received part file, which goes in every case.
  Result<void> store_transferred_preview(qor_library::incoming::Finished finished,
                                         const qor_record::ids::Hash32& hash,
                                         std::uint32_t px) const;
  // Catalogue photos whose Photo home has a 320 px preview that this
  // computer lacks, newest capture first, undated last, at most `limit`.
  Result<std::vector<qor_record::ids::Hash32>> viewer_wants_small_previews(
      std::uint64_t limit) const;
  // --- end

  Result<qor_library::diskguard::DiskStatus> disk_status() const;
  bool has_recycle_bin() const;
  // Called after a scan that added, changed or lost files, or rebuilt the
  // index, with its report and the rebuild flag.
  using ScanObserver =
      std::shared_ptr<const std::function<void(const qor_library::scan::ScanReport&, bool)>>;
  void set_scan_observer(ScanObserver observer) const;
  std::uint64_t files_waiting() const;
  bool rebuilding() const;
  Result<std::optional<qor_library::qordir::RecoveryWordsMark>> recovery_words_mark() const;
  // Writes config.json of the app-data folder, keeping accepted terms.
  Result<void> remember_in(const std::filesystem::path& app_data) const;

  const std::filesystem::path& folder() const;
  const qor_library::qordir::QorPaths& paths() const;
  // family.json as it was read at open.
  const qor_library::qordir::FamilyJson& family_info() const;
  const std::filesystem::path& index_path() const;
  std::uint64_t index_number() const;
  bool viewer() const;
  // This device's role word ("photo_home" on the Photo home): family.json's,
  // or the one noted since the open.
  std::string role() const;
  std::string album_folders() const;
  const qor_library::qordir::Settings& settings() const;
  const std::shared_ptr<qor_library::index::StartupGate>& gate() const;
  const qor_clock::SharedClock& clock() const;
  // The time-zone rules of photos without their own offset.
  const qor_media::metadata::SharedZone& zone() const;
  bool rename_waiting() const;
  bool mass_guard_tripped() const;
  std::uint64_t read_ahead_rows() const;
  ReaderPool::Counts reader_counts() const;
  std::uint64_t writer_waiters() const;

  // --- Where a photo's file lies, folder renames, the replica list and a
  // Mirror's own index edits. The queries, the list and the edits hold the
  // writer for their whole run.

  // The photo's first present file in a person folder when the photo is
  // here and that file is a regular file on disk; only that file is tried.
  Result<std::optional<std::filesystem::path>> original_file(
      const qor_record::ids::Hash32& hash) const;
  // The file of that id while it is listed as a file without a photo.
  Result<std::optional<std::filesystem::path>> unknown_file_path(
      std::int64_t id, std::span<const std::string_view> extensions) const;
  Result<std::uint64_t> catalogue_epoch() const;

  // Takes new folder inputs and moves the device folders to follow them,
  // unless a scan or another folder application runs: then every move
  // waits. True when no rename waits.
  bool set_folders(const qor_library::owners::FolderInputs& inputs) const;
  struct FolderSeams {
    // Called after every folder took its first step, before any its second.
    std::function<void()> between_steps;
    // Called after each folder took its new name.
    std::function<void()> after_new_name;
  };
  // With `may_move` false nothing is moved and every move waits.
  bool apply_folders(bool may_move, const FolderSeams& seams = {}) const;
  // Waits for the maintenance lock and applies the folders again.
  void retry_folder_renames() const;
  // A copy of the folder names as they are on disk.
  qor_library::owners::EffectiveFolders folders() const;
  // Held by scans, folder applications and the list repair.
  std::unique_lock<std::mutex> lock_maintenance() const;

  // The photos here with a present file in a person folder, newest capture
  // first, undated last.
  Result<std::vector<qor_library::replica::ReplicaItem>> replica_items() const;
  // A Mirror's edits after its own changes on disk, each in one
  // transaction. Moves the row at `from` only when it holds `expected`.
  Result<void> mirror_moved(std::string_view from, std::string_view to,
                            const qor_record::ids::Hash32& expected) const;
  // Drops the file row; the photo counts as held elsewhere once no present
  // copy in a person folder is left.
  Result<void> mirror_trashed(std::int64_t file_id, const qor_record::ids::Hash32& hash) const;
  // Puts the old row back at `rel_path` unless a row is there, and marks
  // the photo here.
  Result<void> mirror_untrashed(const std::optional<qor_library::index::FileRow>& old_row,
                                std::string_view rel_path,
                                const qor_record::ids::Hash32& hash) const;
  // A photo held elsewhere is here again; any other status stays.
  Result<void> mirror_restored(const qor_record::ids::Hash32& hash) const;
  // --- end

  // --- The mass-change guard (mass_guard.cpp): copies to other devices
  // wait while many files changed or vanished within an hour, until the
  // person confirms the change.
  // One scan's changed and newly gone files; `examples` at most five, in
  // the order the scan met them.
  Result<void> note_changes(std::uint64_t count, std::span<const std::string> examples) const;
  // None while the guard watches.
  std::optional<MassChangeTrip> mass_change_trip() const;
  bool mass_change_paused() const;
  // Resets the guard, then answers the open mass-change reports.
  Result<void> confirm_mass_change() const;
  // --- end

  // --- Scans, the folder watcher and files not from a phone (scan.cpp,
  // scan_leftovers.cpp, watcher_sink.cpp, unknown_files.cpp). Scans and
  // take-ins hold the maintenance lock for their whole run, so they never
  // overlap each other, the list repair or a folder application; they run
  // on threads that may block.
  // Brings the index in step with the folder (or some paths of it). An
  // incomplete listing is no error: its report says so and nothing changed.
  Result<qor_library::scan::ScanReport> scan(qor_library::scan::Scope scope) const;
  // Called on the scanning thread, no library lock held, with the photos
  // added since its previous call and the rebuild flag.
  using ScanProgressObserver = std::shared_ptr<const std::function<void(std::uint64_t, bool)>>;
  void set_scan_progress_observer(ScanProgressObserver observer) const;
  // Starts the folder watcher on this library; `on_network_volume` comes
  // from the facts of the volume that holds the folder.
  std::expected<qor_library::watch::Watcher, IndexError> watcher(bool on_network_volume,
                                                                 bool scan_at_start) const;
  std::expected<qor_library::watch::Watcher, IndexError> start_watcher_and_scan(
      bool on_network_volume) const;
  // One page of the files without a photo, each marked by its first bytes.
  Result<UnknownFilesChecked> unknown_files_checked(
      std::uint64_t offset, std::uint64_t limit,
      std::span<const std::string_view> extensions) const;
  // Takes every file without a photo in as a photo where it may be one;
  // `progress` (done, total) is called on the reading threads.
  Result<TakeInCounts> take_in_unknown_files_with(
      std::span<const std::string_view> extensions,
      const std::function<void(std::uint64_t, std::uint64_t)>& progress) const;
  // --- end

  // --- Deleting photos here (delete_here.cpp): their files go to the Trash
  // (or, when allowed, are removed for good), their rows and previews go,
  // and the deleted-here list remembers them. Hashes come from requests:
  // repeats and unknown photos land in the report, never in an error.
  Result<DeleteReport> delete_here(std::span<const qor_record::ids::Hash32> hashes,
                                   bool for_good) const;
  // The same with the deleted-here list written through `files` (tests
  // make its writes fail).
  Result<DeleteReport> delete_here(std::span<const qor_record::ids::Hash32> hashes, bool for_good,
                                   const qor_files::SafeFs& files) const;
  // Asks `keep_going` before each photo: answering false stops there,
  // with what was deleted before recorded as usual.
  Result<DeleteReport> delete_here(std::span<const qor_record::ids::Hash32> hashes, bool for_good,
                                   const qor_files::SafeFs& files,
                                   const std::function<bool()>& keep_going) const;
  // --- end

  // --- The received list made whole from the index, new arrivals and a
  // phone's recheck lists (received_list.cpp). `keep_going` is borrowed
  // for the call; answering false stops the work before anything is
  // written.
  // Appends a record for every tracked file in a person or device folder,
  // and every open content-change report, that the list lacks; gives how
  // many. A list of a newer version is left alone.
  Result<std::uint64_t> reconcile_list(
      const std::optional<qor_library::incoming::Snapshot>& snapshot,
      const std::function<bool()>& keep_going) const;
  // One reconciliation on a fresh snapshot; the outcome is logged.
  void repair_pass(const std::function<bool()>& keep_going) const;
  // Appends the record of one newly stored file, making the list whole
  // first when its file is not there. Failures are the list's to count.
  void record_received(const qor_library::incoming::Record& record) const;
  Result<RecheckLists> recheck_lists(const qor_record::ids::DeviceId& phone) const;
  // --- end

  // --- A Viewer computer (viewer_catalogue.cpp, viewer_kept.cpp): the
  // catalogue of the Photo home's photos in this index, and the albums kept
  // here as real copies. Each blocks on the index and the disk; run them on
  // blocking threads.
  bool is_viewer() const;
  // True: makes sure the catalogue table exists and reads whether the
  // catalogue was ever completed. False only clears the flag.
  Result<void> set_viewer(bool viewer) const;
  // Writes the role word into family.json unless the role read at open is
  // already that word.
  Result<void> note_role(std::string_view role) const;
  // The first hold on a Viewer marks a catalogue pass as begun. Never fails.
  viewer::CatalogueHold hold_catalogue_open() const;
  // Stores the Photo home's photos as "elsewhere" rows with their catalogue
  // rows, in transactions of `viewer::kCatalogueBatch` items that give way
  // to other writers in between; committed batches stay when a later one
  // fails.
  Result<viewer::CatalogueReport> store_catalogue(
      std::span<const qor_library::replica::ReplicaItem> items) const;
  // The flag is set even when the mark cannot be written.
  Result<void> mark_catalogue_complete() const;
  Result<qor_library::index::ViewerCounts> viewer_counts() const;
  // The photos held here, then each catalogue photo not held here, with the
  // previews present on this computer.
  Result<std::vector<qor_library::replica::ReplicaItem>> viewer_items() const;
  // The generation (raised at every hold's start and end) and whether a
  // hold is open.
  std::pair<std::uint64_t, bool> catalogue_fill() const;
  bool catalogue_store_running() const;
  // A Viewer whose catalogue was never completed.
  bool catalogue_first_fill() const;

  // Places a received original as the copies the wish lacks; gives how many.
  // On success the part file is used up: placed, or removed with its sidecar.
  Result<std::uint64_t> place_kept(qor_library::incoming::Finished finished,
                                   const viewer::KeptWant& want) const;
  // Where a photo's original lies on this computer, if anywhere.
  using OriginalLookup =
      std::function<Result<std::optional<std::filesystem::path>>(const qor_record::ids::Hash32&)>;
  // Places the wish's copies from an original already on this computer
  // (`original_file`), checked by size and hash on a staging copy first.
  Result<std::uint64_t> fill_kept_from_here(const viewer::KeptWant& want) const;
  Result<std::uint64_t> fill_kept_from_here(const viewer::KeptWant& want,
                                            const OriginalLookup& find) const;
  // A flushed copy to a new file; an existing target is an error.
  Result<void> copy_new_file(const std::filesystem::path& source,
                             const std::filesystem::path& target) const;
  // The album links the photo and its file is present, a regular file.
  Result<bool> kept_copy_exists(std::string_view album, const qor_record::ids::Hash32& hash) const;
  Result<std::set<std::pair<std::string, qor_record::ids::Hash32>>> kept_copies_present() const;
  // Removes the album's copy when it is still the photo and its only link;
  // otherwise only the link row goes (none when the file has other links).
  // True when the file went.
  Result<bool> remove_kept_copy(std::string_view album, const qor_record::ids::Hash32& hash) const;
  // Gives the copies of `from` that are among `photos` to `to`.
  Result<viewer::KeptRename> rename_kept_album(
      std::string_view from, std::string_view to,
      const std::set<qor_record::ids::Hash32>& photos) const;
  // By album, then path.
  Result<std::vector<qor_library::index::AlbumLinkRow>> kept_links() const;
  // The sizes of the present files of all links.
  Result<std::uint64_t> kept_bytes() const;
  // The folder of the album's first link, when safe.
  Result<std::optional<std::string>> kept_folder_of(std::string_view album) const;
  // The photo row's original name and size.
  Result<std::optional<std::pair<std::string, std::uint64_t>>> photo_name_and_size(
      const qor_record::ids::Hash32& hash) const;
  // --- end

  // --- Extra copies (extra_copies.cpp): present copies that another kept
  // copy makes unneeded. The index is taken uncounted, one step at a time.
  // One per hash that is a photo, in the order given (repeats again).
  Result<std::vector<extra_copies::ExtraCopyItem>> extra_copy_plans(
      std::span<const qor_record::ids::Hash32> hashes) const;
  Result<extra_copies::ExtraSummary> extra_copy_summary(
      std::span<const qor_record::ids::Hash32> hashes) const;
  // Each copy is read again in full before it goes to the Trash, or for
  // good when the volume has none and `no_trash_ok`; `expect_keep` holds
  // the kept paths the person was shown; `progress` gets the number of
  // distinct hashes handled. `keep_going`, when given, is asked before
  // each photo: answering false stops there, with the copies deleted
  // before recorded as usual.
  Result<extra_copies::ExtraDeleteReport> delete_extra_copies(
      std::span<const qor_record::ids::Hash32> hashes,
      const std::map<qor_record::ids::Hash32, std::vector<std::filesystem::path>>& expect_keep,
      bool no_trash_ok, const std::function<void(std::uint64_t)>& progress,
      const std::function<bool()>& keep_going = {}) const;
  // --- end

  // --- Copies back from drives (drive_back.cpp): a copy found on a drive
  // put back into the person's folder, checked by size and hash.
  // None when the photo may be fetched back automatically.
  Result<std::optional<drive_back::Refusal>> fetch_back_refusal(
      const qor_record::ids::Hash32& hash) const;
  // The automatic road for a missing photo: at its recorded old path when
  // a gone or missing row names one, else at `fallback` in the person's
  // current folder.
  Result<drive_back::FetchBack> fetch_back_from_copy(const qor_record::ids::Hash32& hash,
                                                     const std::filesystem::path& copy,
                                                     std::string_view fallback,
                                                     const qor_record::ids::DeviceId& device) const;
  // The road a person asks for; the drive is not read when the photo is
  // here already.
  Result<drive_back::BackFromCopy> take_back_from_copy(
      const qor_record::ids::Hash32& hash, const std::filesystem::path& copy,
      std::string_view drive_path, const qor_record::ids::DeviceId& device) const;
  Result<drive_back::PutBack> put_back(const qor_record::ids::Hash32& hash,
                                       drive_back::OpenCopy& copy, std::string_view rel_path,
                                       bool replace_folder, const qor_record::ids::DeviceId& device,
                                       bool asked) const;
  // --- end

  // --- Camera and card imports (camera_import.cpp): the camera module's
  // memory, plan and import over this library's cache folder, index,
  // incoming folder, disk guard, clock and zone. Each blocks; run it on a
  // thread of its own, never on the async workers.
  std::filesystem::path camera_seen_path(const qor_record::ids::SourceId& source) const;
  // Empty when the file is missing or unreadable.
  qor_media::camera::Seen camera_seen(const qor_record::ids::SourceId& source) const;
  std::map<std::string, std::string> camera_aliases() const;
  std::optional<qor_record::ids::SourceId> camera_alias(const std::vector<std::string>& keys) const;
  // Failures to write are ignored.
  void learn_camera_alias(const qor_record::ids::SourceId& source,
                          const std::vector<std::string>& keys) const;
  Result<qor_media::camera::CameraPlan> plan_camera_import(
      const std::vector<qor_media::camera::CardItem>& items, const qor_media::camera::Seen* seen,
      bool skip_junk) const;
  qor_media::camera::CameraReport import_camera(
      std::shared_ptr<const qor_media::camera::CameraStorage> storage,
      const std::vector<qor_media::camera::CardItem>& items, const std::vector<std::size_t>& plan,
      const CameraTarget& target, bool remember, const std::atomic<bool>& stop,
      const std::function<void(const qor_media::camera::Progress&)>& progress) const;
  Result<qor_media::camera::ItemOutcome> import_camera_item(
      const std::shared_ptr<const qor_media::camera::CameraStorage>& storage,
      const std::vector<qor_media::camera::CardItem>& items, std::size_t index,
      const CameraTarget& target, const qor_media::camera::Seen& seen,
      const qor_media::camera::Progress& base,
      const std::function<void(const qor_media::camera::Progress&)>& progress) const;
  // --- end

  // --- Carried photos: a Viewer takes phones' backups for the Photo home
  // into the carry folder, beside the library, until the Photo home holds
  // them (carry.cpp, carry_place.cpp, carry_free.cpp). One lock serialises
  // every change of the folder; listings read without it.
  // The answer to a phone's offer while carrying: carried already for that
  // phone, a part to resume, too large for the drive, no room, or take it.
  Result<Decision> decide_carry(const Offer& offer) const;
  // Moves a checked part file into the phone's folder; `CarryClosed` while
  // the intake is closed, the part then staying where it is.
  Result<carry::CarryPlaced> carry_place(qor_library::incoming::Finished finished) const;
  carry::CarryScan carry_scan() const;
  std::vector<carry::CarriedPhoto> carried() const;
  // One item per photo, from its earliest carried copy.
  std::vector<qor_library::replica::ReplicaItem> carry_items() const;
  // With a device, only in that phone's folder.
  std::optional<carry::CarriedPhoto> carry_find(
      const qor_record::ids::Hash32& hash,
      const std::optional<qor_record::ids::DeviceId>& device) const;
  std::optional<std::filesystem::path> carry_file(const qor_record::ids::Hash32& hash) const;
  // Frees every copy of a photo the Photo home holds; a copy that is not
  // that photo, or that changed meanwhile, stays.
  carry::CarryFreed carry_free(const qor_record::ids::Hash32& hash) const;
  // Removes ".tmp" leftovers and sidecars without a photo; gives how many.
  Result<std::uint64_t> carry_tidy() const;
  // Closing waits for a running `carry_place`.
  void carry_close_intake() const;
  void carry_open_intake() const;
  bool carry_intake_closed() const;
  // --- end

  // --- Background upkeep: the list repair after the first screens, photos
  // listed as deleted here that are back, and preview files brought in
  // line with the index (list_upkeep.cpp, preview_upkeep.cpp). Threads
  // started here hold only a weak handle while they wait and are never
  // joined: they may end up holding the last handle.

  // Starts the thread that repairs the received list once the first page
  // was served, unless a scan does it first.
  void reconcile_list_in_background() const;
  // Clears the flag that the repair is still owed; true when it was set,
  // and the caller, holding the maintenance lock, then runs the repair.
  bool take_list_repair() const;
  // Takes photos whose file is here again out of the deleted-here list;
  // the file is rewritten only when one is.
  Result<void> drop_listed_photos_that_are_here() const;
  std::uint64_t received_list_failures() const;
  // The last files that came from a phone or another computer, oldest
  // first, as the received list tells them; none without a list.
  Result<std::vector<qor_library::incoming::Record>> last_received(std::size_t count) const;
  // Forgets rows of missing or cut preview files, adopts whole files that
  // have no row, then queues the JPEG photos still without previews that
  // were not queued since the open. Gives the number queued; failures
  // are logged only.
  std::uint64_t requeue_missing_previews() const;
  void forget_previews_without_files() const;
  void adopt_previews_without_rows() const;
  // Asks for still frames of videos without previews (none on a Viewer);
  // gives how many were queued.
  Result<std::uint64_t> queue_video_previews() const;
  void set_video_previews_observer(qor_media::previews::VideoBatchObserver observer) const;
  // On the Photo home only: removes preview files (and rows) of photos
  // deleted here or unknown. `keep_going` is asked before each sub-folder.
  Result<std::uint64_t> remove_previews_of_gone_photos(
      bool fresh_index, const std::function<bool()>& keep_going) const;
  // The same on a thread of its own, once the first screens were served,
  // stopping early when the library closes.
  void clean_previews_in_background(bool fresh_index) const;
  // --- end

 private:
  friend class WeakLibrary;
  friend class viewer::CatalogueHold;
  explicit Library(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  // Puts device folders that a cut rename left under temporary names back
  // under their names, or on to their new ones (`fresh`), before a folder
  // application moves anything (folder_renames.cpp).
  void repair_cut_renames(const qor_library::owners::EffectiveFolders& fresh) const;
  // Between two catalogue batches: a short pause, then more while other
  // threads wait for the writer, within a bound.
  void give_way_to_writers() const;
  // The copies of `place_kept`, holding the store lock; `first` is set once
  // the received file is in place.
  Result<std::uint64_t> place_kept_copies(const qor_library::incoming::Finished& finished,
                                          const viewer::KeptWant& want, std::int64_t first_seen,
                                          std::optional<std::filesystem::path>& first) const;

  struct Slot {
    std::optional<qor_library::index::Index> handle;
    ReadParts parts;
    qor_clock::MonoTime t0;
  };
  // The tickets answered in turn with every other store's (store.cpp).
  void store_tickets(std::span<StoreTicket> tickets) const;
  // Answers each ticket of the group, in its slot; the group takes in
  // stores that come while it is placed, which are answered in their
  // slots after the first ones.
  std::vector<Result<StoreOutcome>> store_group(std::vector<StoreTicket*>& group) const;
  // The answer, or nothing and the draft of a file placed whose flush and
  // rows are owed; the placement lock is held.
  Result<std::optional<StoreOutcome>> place_received(StoreTicket& ticket, StoreDraft& draft) const;
  // Makes the drafts durable and answers each in its slot.
  void settle_drafts(std::vector<StoreDraft>& drafts,
                     std::vector<std::optional<Result<StoreOutcome>>>& answers,
                     std::span<StoreTicket* const> group) const;
  void record_received_all(std::span<const qor_library::incoming::Record> records) const;

  Slot take_reader() const;
  void give_back(std::optional<qor_library::index::Index> handle) const;
  void report(const Slot& slot, bool fell_back) const;
  qor_clock::MonoTime now() const;
  void warm_readers() const;

  std::shared_ptr<Inner> inner_;
};

struct Opened {
  Library library;
  qor_library::index::OpenReport report;
  std::uint64_t incoming_removed = 0;
  std::uint64_t tmp_removed = 0;
  std::uint64_t previews_removed = 0;
  std::uint64_t folder_ms = 0;
  std::uint64_t index_ms = 0;
  std::uint64_t reconcile_list_ms = 0;
  std::uint64_t preview_cleanup_ms = 0;
  std::uint64_t rest_ms = 0;
  std::uint64_t total_ms = 0;
};

template <class F>
auto Library::with_reader(F&& read) const -> std::invoke_result_t<F&, qor_library::index::Index&> {
  Slot slot = take_reader();
  if (slot.handle) {
    const auto start = now();
    auto [result, rolled_back] = slot.handle->read_tx_checked(read);
    slot.parts.read = now().saturating_since(start);
    if (result) {
      if (rolled_back) {
        give_back(std::move(slot.handle));
      } else {
        slot.handle.reset();
        give_back(std::nullopt);
        note_handle_not_rolled_back();
      }
      report(slot, false);
      return std::move(result);
    }
    slot.handle.reset();
    give_back(std::nullopt);
    note_reader_fallback("a read failed on the read handle: " + result.error().message());
  }
  const auto wait_start = now();
  auto guard = lock_index();
  slot.parts.shared_handle_wait = now().saturating_since(wait_start);
  auto [result, rolled_back] = guard->read_tx_checked(read);
  report(slot, true);
  // A writer still inside the read's transaction would see its own stale
  // state and refuse every write: no answer is given from it.
  if (!rolled_back) {
    using R = std::invoke_result_t<F&, qor_library::index::Index&>;
    return R(std::unexpect, qor_files::error::IndexError(qor_files::error::IndexError::Invalid{
                                "the index could not end a read on its write handle"}));
  }
  return std::move(result);
}

template <class F>
auto Library::read_stamped(F&& read) const -> Result<
    std::pair<qor_library::index::RowsStamp,
              typename std::invoke_result_t<F&, qor_library::index::Index&>::value_type>> {
  using V = typename std::invoke_result_t<F&, qor_library::index::Index&>::value_type;
  const std::uint64_t number = index_number();
  return with_reader(
      [&](qor_library::index::Index& ix) -> Result<std::pair<qor_library::index::RowsStamp, V>> {
        auto stamp = ix.rows_stamp();
        if (!stamp) return std::unexpected(stamp.error());
        auto value = read(ix);
        if (!value) return std::unexpected(value.error());
        stamp->handle = number;
        return std::pair<qor_library::index::RowsStamp, V>{*stamp, std::move(*value)};
      });
}

}  // namespace qor_library::core
