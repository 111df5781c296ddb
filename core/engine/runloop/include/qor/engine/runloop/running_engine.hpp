#pragma once
// The started engine and its one long task, the run loop: it reopens the
// family (serving as soon as the library is open), starts the retries, the
// relay set-up and the watchers, serves the local API until it is told to
// stop, and then quits in a fixed order against time limits:
//
//   local interface   graceful, cut after 1 s
//   run marker        removed (with an app-data folder)
//   watchers          cancelled, busy marker written idle
//   network node      closed within 3 s
//
// Whatever hangs, the loop ends, and it always ends with success; problems
// go to the log or to standard error.

#include <expected>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "qor/api/interface/interface.hpp"
#include "qor/api/server/router.hpp"
#include "qor/async/oneshot.hpp"
#include "qor/clock/clock.hpp"
#include "qor/engine/calls/error.hpp"
#include "qor/engine/calls/options.hpp"
#include "qor/engine/calls/state_calls.hpp"

namespace qor_api::events {
class EventBus;
}

namespace qor_engine {

// Completes when the holder sends the stop or lets go of its sender.
using StopSignal = qor_async::oneshot::Receiver<std::monostate>;
using StopSender = qor_async::oneshot::Sender<std::monostate>;
using RunResult = std::expected<void, EngineError>;

// Time limits of the run loop.
inline constexpr Millis kMissingFolderRetry{15'000};
inline constexpr Millis kRelaySettle{5'000};
inline constexpr Millis kRelayPoll{25};
inline constexpr std::uint64_t kRelayRefusedMs = 600'000;
inline constexpr Millis kHttpCloseLimit{1'000};
inline constexpr Millis kNetworkCloseLimit{3'000};

// What the start adds to the API the run loop serves: the routes of the
// engine state, and the engine's information that greets each event
// socket (none: an empty object).
struct ServedParts {
  qor_api::server::Router routes;
  std::function<nlohmann::json()> engine_info;
};

class RunningEngine {
 public:
  RunningEngine(StartOptions options, qor_clock::SharedClock clock,
                qor_api::interface::LocalInterface interface, std::shared_ptr<EngineCalls> state,
                std::shared_ptr<qor_api::events::EventBus> events, ServedParts served = {});
  RunningEngine(RunningEngine&&) noexcept = default;
  RunningEngine& operator=(RunningEngine&&) noexcept = default;

  const StartOptions& options() const { return options_; }
  const qor_clock::SharedClock& clock() const { return clock_; }
  const qor_api::interface::LocalInterface& interface() const { return interface_; }
  const std::shared_ptr<EngineCalls>& state() const { return state_; }
  const std::shared_ptr<qor_api::events::EventBus>& events() const { return events_; }

  // Called when a camera or card needs the person's answer.
  void on_camera_prompt(std::function<void()> prompt);
  // Called with the new value when the start-with-computer choice changes.
  void on_start_with_computer(std::function<void(bool)> apply);

  // The listener, for serving; the interface keeps its port and secrets.
  boost::asio::ip::tcp::acceptor take_listener() { return interface_.take_listener(); }
  // The added routes and information, for serving; left empty.
  ServedParts take_served() { return std::exchange(served_, {}); }

  // The run loop; the engine moves into it and is released at its end.
  asio::awaitable<RunResult> run_until(StopSignal stop) &&;

 private:
  StartOptions options_;
  qor_clock::SharedClock clock_;
  qor_api::interface::LocalInterface interface_;
  std::shared_ptr<EngineCalls> state_;
  std::shared_ptr<qor_api::events::EventBus> events_;
  ServedParts served_;
};

}  // namespace qor_engine
