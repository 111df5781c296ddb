#pragma once
// Copy runs of the Photo home's backup drives: one registered run per
// drive at a time, run on the blocking pool with the engine's clock, record
// sink and stop flag; the page hears of each run's start, progress (at most
// once a second) and end.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qor/api/errors/api_error.hpp"
#include "qor/library/core/library.hpp"
#include "qor/roles/usb/mirror.hpp"
#include "qor/roles/usb_runs/usb_mirrors.hpp"
#include "qor/state/drives/drives.hpp"

namespace qor_api::jobs {
class JobStore;
}

namespace qor_state::drives {

// A prepared copy run; dropped unrun, its registration ends with it.
struct PendingRun {
  UsbMirror drive;
  qor_roles::usb_runs::RunGuard run;
  Library library;
  std::shared_ptr<qor_roles::usb::RecordSink> sink;
  qor_record::ids::DeviceId device{};
  // Called at each progress step of the pass before its job's cancel is
  // looked at: lets a test hold a pass mid-copy, where no timing could.
  std::function<void(const qor_roles::usb::Progress&)> at_step{};
};

// The job a run reports to, and whose cancel stops it.
struct RunJob {
  std::shared_ptr<qor_api::jobs::JobStore> jobs;
  std::string id;
};

// 409 "a copy to this drive is running" while a run of the drive is
// registered.
std::expected<PendingRun, ApiError> usb_pending(const EngineState& state, UsbMirror drive,
                                                const UsbHome& home);

// Runs the pass; blocking.
std::expected<qor_roles::usb::PassReport, ApiError> run_usb(const EngineState& state,
                                                            PendingRun pending,
                                                            const std::optional<RunJob>& job);

// A run of a plugged drive asked for by the page: 404 unknown, 409 not
// plugged in or already copying, 423 while a mass-change guard holds.
std::expected<PendingRun, ApiError> mirror_copy_now(const EngineState& state,
                                                    std::string_view drive);

}  // namespace qor_state::drives
