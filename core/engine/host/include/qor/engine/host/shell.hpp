#pragma once
// The ways the program ends with a running engine, whatever loop the
// application runs (the headless host's own, or a window toolkit's):
//
//  - `quit` (a second start's "q", the tray's Quit): stop within what the
//    quit deadline leaves, then ask the application to exit with the
//    result's code;
//  - `stop_for_signal`: an end signal stops the engine within 4 s, asks the
//    application to exit, and ends the process 2 s later if it still runs.

#include <memory>

#include "qor/async/asio.hpp"
#include "qor/engine/host/end_signals.hpp"
#include "qor/engine/host/engine_host.hpp"
#include "qor/engine/host/process_end.hpp"

namespace qor_engine::host {

// "Ask the application to exit": the application's loop ends with `code`,
// which it first records as the asked exit code (`ProcessEnd`).
class AppExit {
 public:
  virtual ~AppExit() = default;
  virtual void request_exit(int code) = 0;
};

inline constexpr std::string_view kSignalReason =
    "a signal asked the program to end with the engine running: stopping it";
inline constexpr std::string_view kLoopEndedReason =
    "the event loop ended with the engine running (sign-out, restart or shutdown): stopping it";

asio::awaitable<void> quit(std::shared_ptr<EngineHost> host, std::shared_ptr<AppExit> app,
                           std::shared_ptr<ProcessEnd> end);

// With listeners made beforehand (so that no signal is missed between the
// start and this task's first turn).
asio::awaitable<void> stop_for_signal(std::shared_ptr<EngineHost> host,
                                      std::shared_ptr<AppExit> app, std::shared_ptr<ProcessEnd> end,
                                      end_signal::EndSignals signals);
// Makes the listeners itself; when it cannot, it says so on standard error
// and does nothing more.
asio::awaitable<void> stop_for_signal(std::shared_ptr<EngineHost> host,
                                      std::shared_ptr<AppExit> app,
                                      std::shared_ptr<ProcessEnd> end);

// One line on standard error: "Quorrel: " and the text.
void shell_line(std::string_view text);

}  // namespace qor_engine::host
