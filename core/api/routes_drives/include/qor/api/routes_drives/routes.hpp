#pragma once
// The backup drive routes of the local API. Each handler runs one drive
// operation of the engine state on the blocking pool, so a slow drive never
// holds the runtime's workers, and shapes its answer; the refusals are the
// operations' own. A copy to a drive runs as a "mirror_copy" job that the
// page follows and may cancel.
//
//   qor_api::routes_drives::add_routes(router);

#include <expected>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "qor/api/errors/api_error.hpp"
#include "qor/api/server/app_state.hpp"
#include "qor/api/server/router.hpp"
#include "qor/roles/usb/mirror.hpp"
#include "qor/state/drives/runs.hpp"

namespace qor_api::routes_drives {

using qor_state::drives::PendingRun;
using qor_state::drives::RunJob;

// What runs a prepared copy: the engine state's `run_usb` in the program.
using RunCall = std::function<std::expected<qor_roles::usb::PassReport, errors::ApiError>(
    const qor_state::EngineState&, PendingRun, const std::optional<RunJob>&)>;

// The pass's outcome word and counts, as a finished copy job's result, and
// "warnings" when a complete pass met trouble after its copies.
nlohmann::json copy_result(const qor_roles::usb::PassReport& report);

// Starts the "mirror_copy" job of `run` and runs it on the runtime of `ex`
// without anyone waiting for it; the job as started.
nlohmann::json start_copy_job(const server::AppState& app, const asio::any_io_executor& ex,
                              PendingRun run, RunCall call);

void add_routes(server::Router& router);
// The copy jobs run through `call`.
void add_routes(server::Router& router, RunCall call);

}  // namespace qor_api::routes_drives
