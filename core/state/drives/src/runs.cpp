/*
 * Runs copies to USB drives in two steps. usb_pending registers a run, which blocks a second one
 * to the same drive, and bundles what the copy needs; run_usb takes that bundle, performs the pass
 * and reports progress to the registry, an optional job and the event bus. The split lets a caller
 * learn of a conflict at once and do the long copy elsewhere. mirror_copy_now is the entry for a
 * person's request and checks the guards first.
 */
#include "qor/state/drives/runs.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "qor/api/events/bus.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/applog/event.hpp"
#include "qor/library/qordir/paths.hpp"
#include "qor/roles/usb/library_source.hpp"
#include "qor/state/drives/errors.hpp"
#include "qor/state/drives/remove.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state::drives {

namespace {

constexpr std::string_view kRunLog = "qor_api::state::mirrors";
constexpr std::uint64_t kProgressEveryMs = 1'000;
constexpr std::uint64_t kGuardWindowS = 3'600;
// No publication yet: the first progress call always publishes.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

std::int64_t at_ms(const EngineState& state) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(
      state.config().clock->wall_ms(), std::numeric_limits<std::int64_t>::max()));
}

void publish(const EngineState& state, std::string_view type, nlohmann::json data) {
  if (const auto& bus = state.events()) bus->publish(type, at_ms(state), std::move(data));
}

}  // namespace

// The returned PendingRun owns the registration, so the drive counts as busy from here until the
// run is finished or dropped.
std::expected<PendingRun, ApiError> usb_pending(const EngineState& state, UsbMirror drive,
                                                const UsbHome& home) {
  // Copied before drive is moved into the result.
  const std::string id = drive.mirror().drive;
  // No run comes back when the drive already has one, and the caller gets a conflict with the
  // reason already_copying.
  auto run = state.usb_mirrors().begin(id, {});
  if (!run) {
    return std::unexpected(ApiError::conflict("a copy to this drive is running")
                               .with_details({{"reason", "already_copying"}}));
  }
  return PendingRun{
      std::move(drive), std::move(*run),
      home.library,     std::make_shared<NodeSink>(home.record, home.signer, state.config().clock),
      home.device,      {}};
}

// Blocks until the pass ends. Takes pending by value, so the registration ends in here on both the
// failing and the normal path.
std::expected<qor_roles::usb::PassReport, ApiError> run_usb(const EngineState& state,
                                                            PendingRun pending,
                                                            const std::optional<RunJob>& job) {
  const std::string id = pending.drive.mirror().drive;
  const auto& usb = state.usb_mirrors();
  const auto reporter = usb.reporter(id);
  const auto stop = pending.run.cancel_flag();
  const auto clock = state.config().clock;
  // Shared through a pointer because the callback is kept as a const function, which could not
  // change a plain captured value.
  auto last_published = std::make_shared<std::atomic<std::uint64_t>>(kNever);

  qor_roles::usb::PassOptions options(pending.device);
  // Read once at the start: a pause that sets in during the pass does not reach it through this
  // option.
  options.home_paused = pending.library.mass_change_paused();
  options.log_folder = qor_library::qordir::QorPaths(pending.library.folder()).log;
  options.record_sink = pending.sink;
  options.stop = stop;
  // The callback holds state by reference, so it must not be called after run_usb has returned.
  options.progress = std::make_shared<const qor_roles::usb::ProgressFn>(
      [&state, reporter, stop, clock, last_published, job, id,
       at_step = std::move(pending.at_step)](const qor_roles::usb::Progress& p) {
        if (at_step) at_step(p);
        reporter.set_progress(p);
        if (job && job->jobs) {
          const auto now_job = job->jobs->get(job->id);
          // A cancelled job is noticed here, through the same stop flag that the registry's run
          // uses. This sits above the throttle, so a cancel is seen at the next progress call and
          // not up to a second later.
          if (now_job && now_job->state == qor_api::jobs::JobState::cancelled) stop->store(true);
        }
        const std::uint64_t now = clock->wall_ms();
        const std::uint64_t last = last_published->load();
        // With the last publication at 10,000, a call at 10,400 is dropped and one at 11,000 goes
        // out. A clock that has gone back publishes at once; otherwise progress would stay silent
        // until it caught up.
        if (last != kNever && now >= last && now - last < kProgressEveryMs) return;
        last_published->store(now);
        if (job && job->jobs) job->jobs->progress(job->id, p.done, p.total);
        publish(state, "mirror.changed",
                {{"mirror_id", id}, {"state", "copying"}, {"done", p.done}, {"total", p.total}});
      });

  // Announces the start, so pages can show the copy before its first progress call.
  publish_mirror_changed(state, id);
  const qor_roles::usb::LibrarySource source(pending.library);
  auto report = pending.drive.run_pass(source, options);
  if (!report) {
    qor_applog::warn(kRunLog, "usb mirror: a copy could not run",
                     {qor_applog::text("code", std::string(report.error().code()))});
    // The registration ends without a last run.
    { [[maybe_unused]] const auto ended = std::move(pending.run); }
    // Sent after the registration has ended, so a listener that reads the list now no longer sees
    // the drive as copying.
    publish_mirror_changed(state, id);
    return std::unexpected(mirror_error(report.error()));
  }
  // Hands over the report before the registration ends, which is what gives the registry a last
  // run to show.
  pending.run.finish(*report);
  // A guard stop is still a finished pass with a report, not an error, so it is announced here and
  // then logged like other outcomes. Without trip details the count is 0.
  if (report->outcome == qor_roles::usb::PassOutcome::paused_by_guard) {
    publish(state, "guard.triggered",
            {{"changed_files", report->trip ? report->trip->changed_files : 0},
             {"window_s", kGuardWindowS}});
  }
  qor_applog::info(
      kRunLog, "usb mirror: a copy ended",
      {qor_applog::text("outcome", std::string(outcome_name(report->outcome))),
       qor_applog::num("copied", report->copied), qor_applog::num("trashed", report->trashed),
       qor_applog::num("failed", report->failed)});
  { [[maybe_unused]] const auto ended = std::move(pending.run); }
  // As on the failing path, the event waits until the drive is free again.
  publish_mirror_changed(state, id);
  return std::move(*report);
}

std::expected<PendingRun, ApiError> mirror_copy_now(const EngineState& state,
                                                    std::string_view drive) {
  auto found = usb_find(state, drive);
  if (!found) return std::unexpected(found.error());
  // Either the library's pause or the drive's own trip refuses the copy, before a run is
  // registered, so there is nothing to release.
  if (found->home.library.mass_change_paused() || found->mirror.guard().triggered()) {
    return std::unexpected(
        ApiError::make(423, "paused_by_guard", "the mass-change guard has stopped copying")
            .with_details({{"reason", "paused_by_guard"}}));
  }
  return usb_pending(state, std::move(found->mirror), found->home);
}

}  // namespace qor_state::drives
