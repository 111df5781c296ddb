/*
 * Turns a prepared copy into a job and brings that job to its end. start_copy_job enters the job
 * in the store, then spawns copy_task, which runs the pass on the blocking pool and hands the
 * store either an error or copy_result's counts. app.jobs and app.engine are used unchecked here,
 * so a caller must have made sure of both.
 */
#include <memory>
#include <string>
#include <utility>

#include "blocking.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/routes_drives/routes.hpp"
#include "qor/async/task.hpp"

namespace qor_api::routes_drives {

namespace {

// Takes its arguments by value, as the detached task can outlive the request that started it.
asio::awaitable<void> copy_task(server::AppState app, std::string id, PendingRun run,
                                RunCall call) {
  auto pass = [engine = app.engine, run = std::move(run), call = std::move(call),
               job = RunJob{app.jobs, id}]() mutable { return call(*engine, std::move(run), job); };
  auto done = co_await qor_async::run_blocking(std::move(pass));
  // Two layers: done holds no value when the call threw, *done holds none when the call returned
  // an ApiError, whose code is kept but not its message.
  if (!done) {
    app.jobs->fail(id, {{"code", "internal"}, {"message", "the copy stopped unexpectedly"}});
  } else if (!*done) {
    app.jobs->fail(
        id, {{"code", std::string(done->error().code())}, {"message", "the copy could not run"}});
  } else {
    // A pass cut short lands here too: a full drive is the outcome "drive_full", not an error.
    app.jobs->finish(id, copy_result(**done));
  }
}

}  // namespace

nlohmann::json copy_result(const qor_roles::usb::PassReport& report) {
  nlohmann::json result{{"outcome", std::string(qor_roles::usb::outcome_name(report.outcome))},
                        {"copied", report.copied},
                        {"copied_bytes", report.copied_bytes},
                        {"moved", report.moved},
                        {"trashed", report.trashed},
                        {"skipped", report.skipped},
                        {"failed", report.failed},
                        {"missing", report.missing}};
  // A complete copy the family record did not take stays complete; the
  // page still has to say so, or the person never learns the drive's last
  // copy went unrecorded.
  if (!report.warnings.empty()) result["warnings"] = report.warnings;
  return result;
}

nlohmann::json start_copy_job(const server::AppState& app, const asio::any_io_executor& ex,
                              PendingRun run, RunCall call) {
  const auto job = app.jobs->start("mirror_copy", 0);
  qor_async::spawn(ex, copy_task(app, job.id, std::move(run), std::move(call))).detach();
  return job.to_json();
}

}  // namespace qor_api::routes_drives
