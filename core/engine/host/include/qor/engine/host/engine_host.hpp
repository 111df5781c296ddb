#pragma once
// The shell's holder of the engine task. It stops the engine within a time
// limit, and every stop ends in a `Stopped`: two stops at once share one
// result, a stop of an engine that never started is "NotRunning", and an
// engine that does not end in time is left to the process end
// ("TimedOut").
//
//   running ──stop──▶ stopping ──result published──▶ gone
//
// A host made without an engine (its start failed) is gone from the start.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "qor/async/asio.hpp"
#include "qor/async/task.hpp"
#include "qor/async/watch.hpp"
#include "qor/clock/clock.hpp"
#include "qor/engine/runloop/running_engine.hpp"

namespace qor_engine::host {

using Limit = std::chrono::nanoseconds;

enum class Stopped : std::uint8_t { Clean, Failed, TimedOut, NotRunning };

// "Clean", "Failed", "TimedOut", "NotRunning".
std::string_view stopped_name(Stopped s);
// The exit code a quit turns a result into: 0, 4, 3, 0.
int quit_exit_code(Stopped s);

using EngineTask = qor_async::JoinHandle<RunResult>;
using StopWatch = qor_async::watch::Receiver<std::optional<Stopped>>;

// The first result published on a stop's channel; "Failed" when the channel
// closed without one, "TimedOut" when `limit` ran out first.
asio::awaitable<Stopped> wait_for_first_stop(qor_clock::SharedClock clock, StopWatch stop,
                                             Limit limit);

class EngineHost {
 public:
  // An engine that did not start.
  explicit EngineHost(qor_clock::SharedClock clock);
  // The running engine: the sender of its stop and its task.
  EngineHost(qor_clock::SharedClock clock, StopSender stop, EngineTask task);
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  // Set when the engine's start failed.
  bool engine_did_not_start() const { return did_not_start_; }
  bool is_gone() const;

  // Sends the stop and waits for the engine task for at most `limit`. An
  // engine that is still running then is not cancelled: it goes on until
  // the process ends.
  asio::awaitable<Stopped> stop(Limit limit);
  // As `stop`, between two log lines: `reason` with `limit_ms`, then "the
  // engine was stopped before the program ends" with `result` and
  // `took_ms`. Nothing is logged when there is no engine.
  asio::awaitable<Stopped> stop_logged(std::string_view reason, Limit limit);

 private:
  struct Running {
    StopSender stop;
    EngineTask task;
  };
  struct Stopping {
    StopWatch result;
  };
  struct Gone {};
  using Life = std::variant<Running, Stopping, Gone>;

  asio::awaitable<Stopped> stop_running(Running running,
                                        qor_async::watch::Sender<std::optional<Stopped>> publish,
                                        Limit limit);

  qor_clock::SharedClock clock_;
  bool did_not_start_;
  mutable std::mutex mu_;  // held only to read or change `life_`
  Life life_;
};

}  // namespace qor_engine::host
