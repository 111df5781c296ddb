#pragma once
// The engine's start, on the main thread before anything is shown, in a
// fixed order: the app log and the run marker (only with an app-data
// folder), the local interface with fresh tokens, this computer's name, the
// event bus, the engine state. A start that fails at the interface has its
// error line in the log and has made no engine state.

#include <expected>
#include <functional>

#include "qor/api/interface/interface.hpp"
#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"
#include "qor/engine/calls/error.hpp"
#include "qor/engine/calls/options.hpp"
#include "qor/engine/calls/state_calls.hpp"
#include "qor/engine/runloop/running_engine.hpp"
#include "qor/engine/start/computer_name.hpp"

namespace qor_engine {

// The app log's byte budget.
inline constexpr std::uint64_t kLogBudget = 10 * 1024 * 1024;

using OpenInterface =
    std::function<std::expected<qor_api::interface::LocalInterface, qor_api::interface::OpenError>(
        const asio::any_io_executor&)>;

// What the start is built from besides its options. The defaults are the
// real ones: the loopback listener on a port the system chooses, the
// system's names, and the engine state of this build.
struct StartParts {
  MakeEngineState make_state;
  OpenInterface open_interface;
  NameSources names = system_name_sources();
};

// The routes over the engine state that join the API's own, in the order
// they win: those of a request the page makes before those of the same
// path it makes no longer.
void add_state_routes(qor_api::server::Router& routes);

class Engine {
 public:
  // `ex` is the executor the run loop will run on (the listener is bound
  // to it).
  static std::expected<RunningEngine, EngineError> start(qor_clock::SharedClock clock,
                                                         StartOptions options,
                                                         const asio::any_io_executor& ex,
                                                         StartParts parts = {});
};

}  // namespace qor_engine
