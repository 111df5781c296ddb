// Opening a library, step by step. Until the `Inner` exists, every part
// built so far is a local that is released, in reverse order, when a step
// returns an error; the folder lock is one of them.

#include <unistd.h>

#include <limits>

#include "inner.hpp"
#include "preview_requests.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/core/folder_checks.hpp"
#include "qor/library/qordir/inspect.hpp"
#include "qor/media/frames/ffmpeg.hpp"

namespace qor_library::core {

namespace fs = std::filesystem;
using qor_applog::num;

namespace {

// Reports the whole milliseconds since it was made. It keeps a reference to the shared clock, not
// a copy, so the clock handed to it must outlive it.
class Timer {
 public:
  explicit Timer(const qor_clock::SharedClock& clock) : clock_(clock), t0_(clock->monotonic()) {}
  std::uint64_t ms() const { return whole_ms(clock_->monotonic().saturating_since(t0_)); }

 private:
  const qor_clock::SharedClock& clock_;
  qor_clock::MonoTime t0_;
};

// Turns a folder state that cannot be opened into the Unusable error, with one fixed word per
// state. The visitor needs an overload for each alternative, so ThisDevice has one too;
// open_holding calls this only after ruling that state out, and its empty word is never sent.
IndexError unusable(const qor_library::qordir::FolderState& state) {
  struct Word {
    std::string_view operator()(const qor_library::qordir::FolderState::NotSetUp&) const {
      return "not_set_up";
    }
    std::string_view operator()(const qor_library::qordir::FolderState::OtherDevice&) const {
      return "other_device";
    }
    std::string_view operator()(const qor_library::qordir::FolderState::QorDeleted&) const {
      return "qor_deleted";
    }
    std::string_view operator()(const qor_library::qordir::FolderState::MirrorDrive&) const {
      return "mirror_drive";
    }
    std::string_view operator()(const qor_library::qordir::FolderState::ThisDevice&) const {
      return "";
    }
  };
  return IndexError(IndexError::Unusable{std::visit(Word{}, state.value)});
}

}  // namespace

// Opens without a lock held beforehand: -1 is no file descriptor, so open_holding takes the folder
// lock itself.
Result<Opened> Library::open_with(LibraryConfig config,
                                  const qor_library::owners::FolderInputs& inputs,
                                  bool background) {
  return open_holding(std::move(config), inputs, background, -1);
}

// Runs the numbered steps in order and answers the library with its counts and times. With
// `background` set, the list comparison and the preview clean-up are left to run in the
// background, and the received list may stay unread. A held_lock of 0 or more is a lock the caller
// already has; a negative one means it is still to be taken.
Result<Opened> Library::open_holding(LibraryConfig config,
                                     const qor_library::owners::FolderInputs& inputs,
                                     bool background, int held_lock) {
  // Owns the caller's lock from here: any early return closes it.
  std::optional<HeldLock> lock;
  if (held_lock >= 0) lock.emplace(held_lock);

  // A copy, because config is moved into the Inner at step 19 while the timers, which refer to
  // this clock, are read up to the end.
  const qor_clock::SharedClock clock = config.clock;
  const Timer total(clock);

  // 1. What the folder is.
  auto state =
      qor_library::qordir::inspect_folder(config.photo_folder, config.device, config.known);
  if (!state) return std::unexpected(state.error());
  auto* mine = std::get_if<qor_library::qordir::FolderState::ThisDevice>(&state->value);
  if (mine == nullptr) return std::unexpected(unusable(*state));
  qor_library::qordir::FamilyJson family = std::move(mine->family);
  // The values named _at_ms are all read from `total`, so each is the time since the start and not
  // the length of its step. With 10 here and 25 after the lock, the lock and folders took 15.
  const std::uint64_t inspect_folder_at_ms = total.ms();

  // 2, 3. The hidden folder's tree.
  qor_library::qordir::QorPaths paths(config.photo_folder, config.index_folder);
  auto own_changes = qor_files::OwnChanges::make(clock);
  const qor_files::SafeFs sfs(own_changes);
  if (auto made = paths.ensure(sfs); !made) return std::unexpected(made.error());

  // 4. The lock.
  const std::uint64_t now_ms = clock->wall_ms();
  if (!lock) {
    auto taken =
        qor_library::qordir::FolderLock::acquire(paths, sfs, config.device, config.host, now_ms);
    if (!taken) return std::unexpected(taken.error());
    lock.emplace(std::move(*taken));
  }
  const std::uint64_t lock_and_folders_at_ms = total.ms();

  // 5. How album folders are made here.
  if (std::string kind = album_folders_kind(family, paths.tmp); kind != family.album_folders) {
    family.album_folders = std::move(kind);
    family.written_ms = now_ms;
    if (auto written = sfs.write_json(paths.family_json, family); !written) {
      return std::unexpected(written.error());
    }
  }

  // 6-8. Leftovers and the small documents.
  auto tmp_removed = paths.remove_leftover_tmp(sfs);
  if (!tmp_removed) return std::unexpected(tmp_removed.error());
  auto settings =
      qor_library::qordir::read_json<qor_library::qordir::Settings>(paths.settings_json);
  // Only a failed read stops the open. Settings that are absent come back as an empty optional,
  // and value_or puts the defaults in their place further down.
  if (!settings) return std::unexpected(settings.error());
  auto deleted = qor_library::qordir::DeletedHere::load(paths.deleted_here);
  if (!deleted) return std::unexpected(deleted.error());

  // 9. The received list.
  auto received = std::make_unique<qor_library::incoming::ReceivedLog>(paths.received,
                                                                       family.family, own_changes);
  // An open in the foreground always reads the list. One in the background skips that only when
  // the header check succeeds and says yes; an error or a no falls back to the full read.
  bool load_list = true;
  if (background) {
    auto trusted = received->trust_by_header();
    load_list = !(trusted && *trusted);
  }
  qor_library::incoming::Snapshot snapshot;
  if (load_list) {
    auto loaded = received->open_and_load(static_cast<std::int64_t>(now_ms));
    if (loaded) {
      snapshot = std::move(*loaded);
    } else {
      // A list that cannot be loaded does not stop the open: the failure is noted on the log
      // object and the snapshot stays as it was constructed.
      received->note_failure(loaded.error());
    }
  }
  const std::uint64_t lists_loaded_at_ms = total.ms();

  // 10. Partial files of transfers that will not continue. One part that
  // cannot be removed must not keep the family from its photos.
  qor_library::incoming::Incoming incoming(paths.incoming, own_changes);
  std::uint64_t incoming_removed = 0;
  if (auto cleaned = incoming.cleanup(now_ms)) {
    // Both kinds go into one number: 3 expired parts and 1 unreadable one are reported as 4.
    incoming_removed = cleaned->expired + cleaned->unreadable;
  } else {
    qor_applog::warn(kLog, "the incoming folder could not be cleaned up",
                     {qor_applog::text("error", cleaned.error().message())});
  }
  const std::uint64_t incoming_cleaned_at_ms = total.ms();

  // 11.
  qor_applog::info(kLog, "library open: the folder steps",
                   {num("inspect_folder_at_ms", inspect_folder_at_ms),
                    num("lock_and_folders_at_ms", lock_and_folders_at_ms),
                    num("lists_loaded_at_ms", lists_loaded_at_ms),
                    num("incoming_cleaned_at_ms", incoming_cleaned_at_ms)});

  // 12. The index.
  const Timer index_timer(clock);
  qor_library::index::OpenOptions options;
  options.clock = clock;
  options.seams = config.seams.index;
  const qor_library::index::MetaInit meta{family.family, config.device.text(),
                                          family.folder_instance, config.engine_version};
  auto opened = qor_library::index::Index::open(paths.index, meta,
                                                static_cast<std::int64_t>(now_ms), options);
  if (!opened) return std::unexpected(opened.error());
  const std::uint64_t index_ms = index_timer.ms();
  qor_library::index::Index writer_index = std::move(opened->first);
  const qor_library::index::OpenReport report = std::move(opened->second);

  // 13, 14.
  auto gate = std::make_shared<qor_library::index::StartupGate>(clock);
  writer_index.start_upkeep(gate, config.seams.index);
  bool rebuilding = report.created;
  if (rebuilding) {
    // Whether the list can guide this rebuild is decided now, before
    // anything appends to it: a list begun after this moment holds only
    // what came since. A list left unread was trusted by its header.
    const bool list_usable = !load_list || snapshot.state() == qor_library::incoming::State::Found;
    if (!list_usable) {
      if (auto marked = writer_index.set_meta(kRebuildListMark, "1"); !marked) {
        qor_applog::warn(kLog, "the index could not note that the received list is unusable",
                         {qor_applog::text("error", marked.error().message())});
      }
    }
  } else {
    // An index that already existed may still come from a rebuild that did not finish. Only a
    // stored "1" counts; a missing value or a failed read leaves rebuilding false.
    auto unfinished = writer_index.meta("rebuild_unfinished");
    rebuilding = unfinished && *unfinished && **unfinished == "1";
  }

  // 15.
  std::uint64_t index_number = 0;
  if (auto stamp = writer_index.rows_stamp()) index_number = stamp->handle;
  fs::path index_path = writer_index.path();
  auto writer = std::make_shared<waiters::Writer>(std::move(writer_index));
  qor_library::diskguard::DiskGuard disk_guard =
      qor_library::diskguard::DiskGuard::with_stop_marker(
          qor_library::diskguard::DiskGuard(
              config.photo_folder, settings->value_or(qor_library::qordir::Settings{}).disk_guard,
              config.space, clock),
          paths.cache / std::string(qor_library::diskguard::stop_marker_name));

  // 16.
  auto recording = PreviewRecording::make(clock);
  auto worker = qor_media::previews::PreviewWorker::start(
      sfs, paths.previews, recording->recorder(), clock,
      qor_media::frames::platform_with_limit(60, 0, clock));
  // The last step that can return an error; whatever fails after this is logged or noted, and the
  // library still opens.
  if (!worker) return std::unexpected(worker.error());
  worker->set_idle_hook(recording->idle_hook());

  // 17, 18. Device folders keep names that a rename has not changed yet.
  const bool viewer = family.role == "viewer";
  auto effective = qor_library::owners::EffectiveFolders::compute(inputs);
  bool rename_waiting = false;
  std::vector<WaitingRename> waiting_renames;
  for (auto& waiting : read_waiting_renames(paths.folder_renames)) {
    // A waiting rename whose person and owner have no device folder in the present inputs is
    // passed over. For the others the folder keeps its old name, `from`, until the rename is
    // carried out.
    if (!effective.has_device_folder(waiting.person, waiting.owner)) continue;
    effective.keep_device_folder(waiting.person, waiting.owner, waiting.from);
    rename_waiting = true;
    waiting_renames.push_back(std::move(waiting));
  }

  // 19.
  auto inner = std::make_shared<Inner>(std::move(config), std::move(paths), std::move(disk_guard),
                                       std::move(incoming));
  inner->own_changes = std::move(own_changes);
  inner->family_info = std::move(family);
  inner->writer = std::move(writer);
  inner->gate = std::move(gate);
  inner->index_path = std::move(index_path);
  inner->deleted_list = std::move(*deleted);
  inner->received_list = std::move(received);
  inner->folders = std::move(effective);
  inner->inputs = inputs;
  inner->preview_worker.emplace(std::move(*worker));
  inner->preview_recording = std::move(recording);
  // The write function is built from the Inner itself, so it can be set only now that the Inner
  // exists and holds its writer.
  inner->preview_recording->set_write(preview_rows_write(*inner));
  inner->lock_file.emplace(std::move(*lock));
  inner->settings = settings->value_or(qor_library::qordir::Settings{});
  inner->index_number = index_number;
  inner->rename_waiting.store(rename_waiting);
  inner->waiting_renames = std::move(waiting_renames);
  inner->viewer = viewer;
  inner->rebuilding = rebuilding;
  Library library(std::move(inner));

  // 20.
  if (library.inner_->config.seams.warm_readers) library.warm_readers();

  // 21. A new index has nothing to compare the list with until the
  // rebuild's scan has run.
  const Timer reconcile_timer(clock);
  // In the background the comparison gets no snapshot, even if one was loaded above. In the
  // foreground the loaded one is handed over, and a failure is noted on the list without ending
  // the open.
  if (!report.created) {
    if (background) {
      library.reconcile_list_in_background();
    } else if (auto made = library.reconcile_list(
                   std::optional<qor_library::incoming::Snapshot>(std::move(snapshot)),
                   [] { return true; });
               !made) {
      library.inner_->received_list->note_failure(made.error());
    }
  }
  const std::uint64_t reconcile_list_ms = reconcile_timer.ms();

  // 22.
  const Timer cleanup_timer(clock);
  // Stays 0 for a background open, since the clean-up's count is not known when this function
  // returns.
  std::uint64_t previews_removed = 0;
  if (background) {
    library.clean_previews_in_background(report.created);
  } else if (auto removed =
                 library.remove_previews_of_gone_photos(report.created, [] { return true; })) {
    previews_removed = *removed;
    qor_applog::info(kLog,
                     "preview clean-up: preview files of photos deleted here or unknown removed",
                     {num("removed", previews_removed)});
  } else {
    qor_applog::warn(kLog, "the preview clean-up could not finish",
                     {qor_applog::text("error", removed.error().message())});
  }
  const std::uint64_t preview_cleanup_ms = cleanup_timer.ms();

  // 23.
  const Timer rest(clock);
  if (auto dropped = library.drop_listed_photos_that_are_here(); !dropped) {
    qor_applog::warn(kLog, "deleted-here.json could not be brought in line with the photos here",
                     {qor_applog::text("error", dropped.error().message())});
  }

  // 24. The mass-change guard starts as the open reports left it.
  {
    // The reports are read before the guard's lock is taken, so the two are not held together
    // here. Any report still open makes the guard start tripped, and confirm_mass_change answers
    // them so that a later open does not. Only the flag is set; the examples and counts of the
    // earlier trip are not brought back.
    auto open_reports =
        library.with_index([](qor_library::index::Index& ix) { return ix.open_reports(4); });
    if (open_reports) {
      std::lock_guard guard_lock(library.inner_->mass_guard_mu);
      library.inner_->mass_guard.tripped = !open_reports->empty();
    } else {
      qor_applog::warn(kLog, "the mass-change reports could not be read; the guard starts off",
                       {qor_applog::text("error", open_reports.error().message())});
    }
  }

  // 25.
  Opened result{std::move(library), report};
  result.incoming_removed = incoming_removed;
  result.tmp_removed = *tmp_removed;
  result.previews_removed = previews_removed;
  result.folder_ms = incoming_cleaned_at_ms;
  result.index_ms = index_ms;
  result.reconcile_list_ms = reconcile_list_ms;
  result.preview_cleanup_ms = preview_cleanup_ms;
  result.rest_ms = rest.ms();
  result.total_ms = total.ms();
  qor_applog::info(kLog, "library open: where the time went",
                   {num("folder_ms", result.folder_ms), num("index_ms", result.index_ms),
                    num("reconcile_list_ms", result.reconcile_list_ms),
                    num("preview_cleanup_ms", result.preview_cleanup_ms),
                    num("rest_ms", result.rest_ms), num("total_ms", result.total_ms)});
  return result;
}

}  // namespace qor_library::core
