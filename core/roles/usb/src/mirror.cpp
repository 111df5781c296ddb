/*
 * Runs one copy pass from a photo source onto a plugged-in drive, and answers restores and lookups
 * of the copies there. A handle comes from the drive's mirror.json, whose drive ID names the index
 * and guard files in the state folder. run_pass confirms which drive is mounted, takes the lock
 * and hands over to run_pass_locked, which scans, plans, asks the mass-change guard and then
 * applies trash, moves and copies in that order. The DriveIndex is the state these steps share:
 * they change it in memory, and it is saved between phases and by finish. The device number read
 * at the start is compared again before each step, which is how a pull-out is noticed.
 */
#include "qor/roles/usb/mirror.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <unordered_set>

#include "common.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/diskguard/space.hpp"
#include "qor/record/formats/body.hpp"
#include "qor/roles/usb/drive_fs.hpp"
#include "qor/roles/usb/lock.hpp"

namespace qor_roles::usb {

namespace fs = std::filesystem;

namespace {

// Shortest gap between index saves in the copy loop, 60 seconds. It is tested only after a copy
// ends, so one long copy can stretch the gap.
constexpr std::uint64_t kSaveEveryMs = 60'000;
// Most paths handed to the mass-change guard as examples of what a pass would change.
constexpr std::size_t kExamples = 5;

// Both the outer holder and the callable inside it may be unset, and the outer one must be tested
// first because the second test dereferences it.
void report_progress(const PassOptions& options, const Progress& progress) {
  if (options.progress && *options.progress) (*options.progress)(progress);
}

// Without a flag the pass cannot be cancelled. The flag is only polled and guards no other data
// here, so relaxed order is enough.
bool stopped(const PassOptions& options) {
  return options.stop && options.stop->load(std::memory_order_relaxed);
}

// The device of the drive: the one that holds both the root and its
// mirror.json (reached without a link); none when they differ or either
// is missing, as just after a pull-out.
std::optional<dev_t> device_of(const fs::path& root) {
  auto folder = drive_fs::open_folder(root);
  if (!folder) return std::nullopt;
  struct stat at_root {
  }, at_file{};
  if (::fstat(folder->get(), &at_root) != 0) return std::nullopt;
  // O_PATH gives a handle that is good for fstat without opening the file for reading. Combined
  // with O_NOFOLLOW, a link at the end of the path can open as the link itself, so the S_ISREG
  // test below is needed to turn it away.
  auto file = drive_fs::open_beneath(folder->get(), ".qor/mirror.json", O_PATH | O_NOFOLLOW);
  if (!file || ::fstat(file->get(), &at_file) != 0 || !S_ISREG(at_file.st_mode))
    return std::nullopt;
  if (at_file.st_dev != at_root.st_dev) return std::nullopt;
  return at_root.st_dev;
}

// Only whether the text parses matters here; callers that need the parsed ID parse it again.
bool checks_drive_id(const MirrorJson& mirror) {
  return qor_record::ids::DriveId::from_str(mirror.drive).has_value();
}

}  // namespace

std::string_view outcome_name(PassOutcome outcome) {
  // There is no default label, so a compiler can warn when a new outcome is left out. The return
  // after the switch covers values outside the enum.
  switch (outcome) {
    case PassOutcome::complete: return "complete";
    case PassOutcome::incomplete: return "incomplete";
    case PassOutcome::interrupted: return "interrupted";
    case PassOutcome::cancelled: return "cancelled";
    case PassOutcome::drive_full: return "drive_full";
    case PassOutcome::paused_by_guard: return "paused_by_guard";
    case PassOutcome::home_paused: return "home_paused";
    case PassOutcome::not_plugged_in: return "not_plugged_in";
  }
  return "incomplete";
}

// Both times start equal, so a report that has not ended yet shows a length of zero.
PassReport PassReport::started(std::uint64_t now_ms) {
  PassReport report;
  report.started_ms = now_ms;
  report.finished_ms = now_ms;
  return report;
}

void PassReport::ended(PassOutcome how, std::uint64_t now_ms) {
  outcome = how;
  finished_ms = now_ms;
}

// Splits at the last slash: "a/b/c.jpg" gives "a/b" and "c.jpg", while "c.jpg" gives an empty
// folder and the whole name. Both views point into the caller's text, which must outlive them.
std::pair<std::string_view, std::string_view> split_rel(std::string_view rel) {
  const auto cut = rel.rfind('/');
  if (cut == std::string_view::npos) return {{}, rel};
  return {rel.substr(0, cut), rel.substr(cut + 1)};
}

// ---- the handle ----

std::expected<UsbMirror, MirrorError> UsbMirror::open(std::shared_ptr<const env::Env> env,
                                                      const fs::path& folder,
                                                      fs::path state_folder) {
  DriveLayout layout(folder);
  auto read = read_mirror_json(layout);
  // Three cases are kept apart: a file that cannot be read is an error, an absent one means the
  // folder is no Mirror, and a document goes on to the ID check in from_parts.
  if (!read) return std::unexpected(MirrorError(read.error()));
  if (!*read) return std::unexpected(MirrorError::not_a_mirror());
  return from_parts(std::move(env), std::move(layout), std::move(**read), std::move(state_folder));
}

// Both open and make_it_a_mirror end here, so a handle from either has a drive ID that parses.
// index_file and guard_file rely on that when they build file names from it.
std::expected<UsbMirror, MirrorError> UsbMirror::from_parts(std::shared_ptr<const env::Env> env,
                                                            DriveLayout layout, MirrorJson mirror,
                                                            fs::path state_folder) {
  // The drive's own text becomes a file name on this computer.
  if (!checks_drive_id(mirror)) return std::unexpected(MirrorError::invalid("drive ID"));
  return UsbMirror(std::move(env), std::move(layout), std::move(mirror), std::move(state_folder));
}

fs::path UsbMirror::index_file() const { return state_folder_ / (mirror_.drive + ".index.json"); }
// A free function, so that code which knows only the drive ID can find the guard file without
// opening the drive.
fs::path drive_guard_file(const fs::path& state_folder, std::string_view drive) {
  return state_folder / (std::string(drive) + ".guard.json");
}

fs::path UsbMirror::guard_file() const { return drive_guard_file(state_folder_, mirror_.drive); }

// Accepts whatever device is mounted at the root now, as long as mirror.json is on it.
bool UsbMirror::plugged_in() const { return present(std::nullopt); }

// Asks the file system anew on each call. With a device given, the number must match too, so
// another volume mounted at the same path counts as gone.
bool UsbMirror::present(std::optional<dev_t> device) const {
  const auto now = device_of(layout_.root);
  return now && (!device || *now == *device);
}

DriveIndex UsbMirror::saved_index() const { return DriveIndex::load(index_file()); }

Result<void> UsbMirror::save_index(const DriveIndex& index) const {
  // The state folder may not exist before the first save.
  if (auto r = env_->fs.create_dir_all(state_folder_); !r) return r;
  return index.save(index_file(), env_->fs);
}

guard::MassGuard UsbMirror::guard() const { return guard::MassGuard(guard_file(), env_->fs); }

// ---- the pass ----

std::expected<PassReport, MirrorError> UsbMirror::finish(PassReport report, const DriveIndex& index,
                                                         PassOutcome how) const {
  // The index is saved before the report is closed, and a failed save returns an error in place of
  // the report. This holds for interrupted and cancelled passes too, so the steps already done are
  // remembered.
  if (auto r = save_index(index); !r) return std::unexpected(MirrorError(r.error()));
  // Files and bytes describe everything the index holds, not what this pass copied: three files of
  // 10, 20 and 30 bytes give 3 and 60 even when nothing was copied.
  report.files = index.size();
  report.bytes = 0;
  for (const auto& [rel, file] : index.files()) report.bytes += file.size;
  report.ended(how, env_->now_ms());
  return report;
}

Result<void> UsbMirror::write_complete(const PassReport& report, const DeviceId& device) const {
  // mirror.json is read again rather than written from mirror_, so changes made to it since the
  // handle was opened survive; only last_pass is replaced.
  auto read = read_mirror_json(layout_);
  if (!read) return std::unexpected(read.error());
  // A file that has vanished is an error here, and is not created anew.
  if (!*read)
    return std::unexpected(IndexError::io(
        "read", layout_.mirror_json, std::make_error_code(std::errc::no_such_file_or_directory)));
  MirrorJson doc = std::move(**read);
  doc.last_pass = LastPass{device.text(), report.started_ms, report.finished_ms,
                           report.files,  report.bytes,      report.skipped};
  return env_->fs.write_json(layout_.mirror_json, doc);
}

// Conditions such as an absent drive, a paused home or a tripped guard come back as reports with
// an outcome. Errors are kept for a wrong drive, a lock that cannot be had and failures of the
// work itself.
std::expected<PassReport, MirrorError> UsbMirror::run_pass(const PhotoSource& source,
                                                           const PassOptions& options) const {
  PassReport report = PassReport::started(env_->now_ms());
  if (!plugged_in()) {
    report.ended(PassOutcome::not_plugged_in, env_->now_ms());
    return report;
  }
  // A different drive may have been mounted at this path since the handle was made, so drive ID
  // and family must both still match before anything is written.
  auto again = read_mirror_json(layout_);
  if (!again) return std::unexpected(MirrorError(again.error()));
  if (!*again || (*again)->drive != mirror_.drive || (*again)->family != mirror_.family)
    return std::unexpected(MirrorError::not_a_mirror());

  // The drive as it is now: a pull-out leaves a bare folder of another
  // device at the same path, and nothing may land there or replace the
  // saved index with the empty view of it.
  const auto device = device_of(layout_.root);
  if (!device) {
    report.ended(PassOutcome::not_plugged_in, env_->now_ms());
    return report;
  }
  // The lock is a local of this function, so it stays held for the whole of run_pass_locked and
  // until the report is returned.
  auto lock = DriveLock::acquire(layout_.lock, env_->fs, *env_->clock, options.device);
  if (!lock) return std::unexpected(lock.error());

  if (options.home_paused) {
    report.ended(PassOutcome::home_paused, env_->now_ms());
    return report;
  }
  // A trip from an earlier pass that still stands ends this one before the scan, and goes out with
  // the report.
  if (auto trip = guard().triggered()) {
    report.trip = std::move(*trip);
    report.ended(PassOutcome::paused_by_guard, env_->now_ms());
    return report;
  }
  // The report is moved away in the next call, so its start time is kept for the one built after a
  // pull-out.
  const std::uint64_t started = report.started_ms;
  auto result = run_pass_locked(std::move(report), source, options, *device);
  // An error becomes an interrupted report only when it looks like a pull-out and the device is
  // really gone; the same error on a drive still present stays an error. The new report has the
  // old start time but none of the counts.
  if (!result && result.error().looks_like_pull_out() && !present(device)) {
    PassReport gone = PassReport::started(started);
    gone.ended(PassOutcome::interrupted, env_->now_ms());
    return gone;
  }
  return result;
}

// Expects the drive lock to be held, and device to be the number read when the pass began.
std::expected<PassReport, MirrorError> UsbMirror::run_pass_locked(PassReport report,
                                                                  const PhotoSource& source,
                                                                  const PassOptions& options,
                                                                  dev_t device) const {
  const env::Env& env = *env_;
  // Staging follows no link the drive may hold in its place.
  if (auto r = trash::make_folder_beneath(env.fs, layout_.root, ".qor/incoming"); !r)
    return std::unexpected(MirrorError(r.error()));
  const qor_library::incoming::Incoming incoming(layout_.incoming, env.fs.own_changes());
  if (auto r = incoming.cleanup(env.now_ms()); !r) return std::unexpected(MirrorError(r.error()));

  // The scan needs a flag to look at, so one that is never set stands in when the caller gave
  // none.
  static const std::atomic<bool> kNever{false};
  const std::atomic<bool>& stop = options.stop ? *options.stop : kNever;
  auto scanned = DriveIndex::scan(layout_.root, saved_index(), stop, device);
  if (!scanned) return std::unexpected(scanned.error());
  DriveIndex index = std::move(*scanned);
  // A stopped scan may have seen only part of the drive, so the saved index is left as it was.
  if (stopped(options)) {
    report.ended(PassOutcome::cancelled, env.now_ms());
    return report;
  }
  // Saved before the library is read, so the scan is not lost if the source fails or the guard
  // stops the pass.
  if (auto r = save_index(index); !r) return std::unexpected(MirrorError(r.error()));

  auto items = source.items();
  if (!items) return std::unexpected(items.error());
  const Plan plan = usb::plan(*items, index, mirror_.fs, options.trash_hashes);

  report.unchanged = plan.unchanged;
  report.skipped = plan.skips.size();
  for (const auto& skip : plan.skips)
    if (skip.reason == SkipReason::too_large) ++report.too_large;

  // Counts only steps that disturb files already on the drive. With 2 moves, 1 trash step and 10
  // copies of which 3 replace a file, the guard is told 6; the 7 new files do not count.
  std::uint64_t changed = plan.moves.size() + plan.trash.size();
  for (const auto& copy : plan.copies)
    if (copy.replace) ++changed;
  const guard::MassGuard mass = guard();
  auto verdict = mass.check(env.now_ms(), changed, index.size(), plan.change_paths(kExamples));
  if (!verdict) return std::unexpected(verdict.error());
  if (verdict->tripped) {
    qor_applog::warn(kTarget, "usb mirror: the mass-change guard stopped a pass",
                     {qor_applog::num("changed", verdict->tripped->changed_files)});
    report.trip = std::move(verdict->tripped);
    report.ended(PassOutcome::paused_by_guard, env.now_ms());
    return report;
  }
  // Noted before the first change is made, so a pass that breaks off midway still counts with its
  // full planned number.
  if (auto r = mass.applied(env.now_ms(), changed); !r) return std::unexpected(r.error());

  if (options.log_folder) {
    // The logs are written by path, so the drive is checked first; after a pull-out they would
    // land in the bare folder left behind.
    if (!present(device)) return finish(std::move(report), index, PassOutcome::interrupted);
    if (auto r = sync_logs(*options.log_folder); !r) return std::unexpected(r.error());
  }

  // The total counts steps, not only copies: 1 trash step, 2 moves and 10 copies give 13. The same
  // object goes into the copy context later.
  Progress progress{0, plan.trash.size() + plan.moves.size() + plan.copies.size(), 0,
                    plan.copy_bytes};
  report_progress(options, progress);

  // Checked before each step: the outcome that ends the pass here, if any.
  auto before_step = [&]() -> std::optional<PassOutcome> {
    // Tested before the stop flag, so a pass that was both cancelled and unplugged ends as
    // interrupted.
    if (!present(device)) return PassOutcome::interrupted;
    if (stopped(options)) return PassOutcome::cancelled;
    return std::nullopt;
  };

  // One trash step or move: its outcome when it ends the pass. A failure
  // on a drive still there is logged and counted, and the pass goes on.
  auto step = [&](const std::expected<void, MirrorError>& result, std::string_view failure,
                  const std::function<void()>& counted) -> std::optional<PassOutcome> {
    if (result) {
      counted();
    } else {
      // A step that failed because the drive went away is counted neither as failed nor as done.
      if (!present(device)) return PassOutcome::interrupted;
      qor_applog::warn(kTarget, failure, {qor_applog::text("code", result.error().code())});
      ++report.failed;
    }
    ++progress.done;
    report_progress(options, progress);
    return std::nullopt;
  };
  for (const auto& op : plan.trash) {
    if (auto end = before_step()) return finish(std::move(report), index, *end);
    if (auto end =
            step(apply_trash(index, op), "usb mirror: a file could not be put into the trash",
                 [&] { ++report.trashed; }))
      return finish(std::move(report), index, *end);
  }
  for (const auto& op : plan.moves) {
    if (auto end = before_step()) return finish(std::move(report), index, *end);
    if (auto end = step(apply_move(index, op), "usb mirror: a file could not be moved", [&] {
          ++report.moved;
          if (op.replaced) ++report.trashed;
        }))
      return finish(std::move(report), index, *end);
  }
  // Copying can take long, so the finished trash steps and moves are saved before it begins.
  if (auto r = save_index(index); !r) return std::unexpected(MirrorError(r.error()));

  const qor_library::diskguard::DiskGuard disk(
      layout_.root, env.disk_guard,
      env.free_space ? env.free_space : qor_library::diskguard::SystemSpace::shared(), env.clock);
  std::uint64_t last_save = env.now_ms();
  const CopyContext ctx{source, incoming, disk, options, progress, device};
  for (const auto& op : plan.copies) {
    if (auto end = before_step()) return finish(std::move(report), index, *end);
    auto r = copy_one(ctx, index, op);
    if (r) {
      // A failed copy is counted and the loop goes on, while a full drive or a stop ends the pass
      // through finish, which keeps the copies made so far.
      switch (*r) {
        case CopyResult::copied:
          ++report.copied;
          report.copied_bytes += op.item.size;
          if (op.replace) ++report.trashed;
          break;
        case CopyResult::failed: ++report.failed; break;
        case CopyResult::drive_full:
          return finish(std::move(report), index, PassOutcome::drive_full);
        case CopyResult::stopped: return finish(std::move(report), index, PassOutcome::cancelled);
      }
    } else {
      // A full drive can also arrive as an error rather than a result, and ends the pass in the
      // same way. The pointer is null for errors of another kind.
      const IndexError* ie = r.error().index();
      if (ie && ie->code() == "disk_full")
        return finish(std::move(report), index, PassOutcome::drive_full);
      if (!present(device)) return finish(std::move(report), index, PassOutcome::interrupted);
      qor_applog::warn(kTarget, "usb mirror: a photo could not be copied",
                       {qor_applog::text("code", r.error().code())});
      ++report.failed;
    }
    ++progress.done;
    report_progress(options, progress);
    // If the clock steps back, the unsigned difference wraps to a large number and the index is
    // merely saved early.
    if (env.now_ms() - last_save >= kSaveEveryMs) {
      if (auto s = save_index(index); !s) return std::unexpected(MirrorError(s.error()));
      last_save = env.now_ms();
    }
  }
  if (auto r = save_index(index); !r) return std::unexpected(MirrorError(r.error()));

  // Missing photos are judged by the index, not by the step counts, and as sets, so a photo listed
  // twice counts once. With 100 different hashes, 2 skipped and 97 on the drive, 1 is missing and
  // the pass is incomplete. Skipped photos alone do not prevent a complete pass.
  std::unordered_set<Hash32> skipped;
  for (const auto& skip : plan.skips) skipped.insert(skip.hash);
  std::unordered_set<Hash32> missing;
  for (const auto& item : *items)
    if (!skipped.contains(item.hash) && index.paths_of_hash(item.hash).empty())
      missing.insert(item.hash);
  report.missing = missing.size();
  if (report.failed != 0 || report.missing != 0)
    return finish(std::move(report), index, PassOutcome::incomplete);

  // Reached only when nothing failed and nothing is missing, so an incomplete pass leaves the
  // trash alone. A failure here is logged and does not change the outcome.
  if (auto r = trash::DriveTrash(layout_, env).expire(); !r)
    qor_applog::warn(kTarget, "usb mirror: the trash could not be emptied",
                     {qor_applog::text("code", r.error().code())});
  auto done = finish(std::move(report), index, PassOutcome::complete);
  if (!done) return done;

  // Comes after finish because last_pass needs the end time and totals that finish fills in.
  if (auto r = write_complete(*done, options.device); !r)
    return std::unexpected(MirrorError(r.error()));
  if (options.record_sink) {
    auto id = qor_record::ids::DriveId::from_str(mirror_.drive);
    if (!id) return std::unexpected(MirrorError::invalid("drive ID"));
    const qor_record::body::DriveMirrorStatus status{*id, done->started_ms, done->files,
                                                     done->bytes, done->skipped};
    const qor_record::body::Item entry = status.item();
    // The copy itself is done and recorded on the drive; a record that
    // refuses the entry (a clock behind its last entry) must not make the
    // job say the copy could not run. The next complete pass appends anew.
    if (auto a = options.record_sink->append(std::span(&entry, 1)); !a) {
      const std::string why = MirrorError::record(a.error()).message();
      qor_applog::warn(kTarget, "usb mirror: the pass could not be noted in the family record",
                       {qor_applog::text("code", "record_error")});
      done->warnings.push_back(why);
    }
  }
  return done;
}

// ---- restore and the drive copies ----

std::expected<trash::RestoreReport, MirrorError> UsbMirror::restore(
    const DeviceId& device, std::span<const Hash32> hashes) const {
  // Restoring changes both the drive and the index, so it takes the same lock as a pass.
  auto lock = DriveLock::acquire(layout_.lock, env_->fs, *env_->clock, device);
  if (!lock) return std::unexpected(lock.error());
  // Works from the last saved index without a scan. If the restore returns an error, the saved
  // index stays untouched.
  DriveIndex index = saved_index();
  auto report = trash::DriveTrash(layout_, *env_).restore(hashes, index);
  if (!report) return report;
  if (auto r = save_index(index); !r) return std::unexpected(MirrorError(r.error()));
  return report;
}

// Takes no lock and reads the saved index, which may be behind the drive, so each file is checked
// before it is listed. Results follow the order of the hashes, and a hash without a usable copy is
// left out, so the list can be shorter than the input.
std::vector<DriveCopy> UsbMirror::copies_of(std::span<const Hash32> hashes) const {
  std::vector<DriveCopy> out;
  const DriveIndex index = saved_index();
  for (const Hash32& hash : hashes) {
    auto rel = index.path_of_hash(hash);
    // The path comes from a saved file, so it is checked before it is joined to the root.
    if (!rel || !trash::is_safe_rel(*rel)) continue;
    if (!trash::regular_beneath(layout_.root, *rel)) continue;
    out.push_back({trash::join_rel(layout_.root, *rel), *rel, hash});
  }
  return out;
}

std::optional<fs::path> UsbMirror::file_for(const Hash32& hash) const {
  auto copies = copies_of(std::span(&hash, 1));
  if (copies.empty()) return std::nullopt;
  // One hash yields at most one copy, so the last entry is also the first.
  return copies.back().file;
}

}  // namespace qor_roles::usb
