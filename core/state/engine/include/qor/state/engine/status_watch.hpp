#pragma once
// The status watch: publishes "status.changed" shortly after an event that
// may have changed the status, and compares at least every check interval.
// An event that `EngineState::status_may_change` lets through opens a
// quiet window; every event inside the window (of any type) pushes its end
// out again, and when it ends the status is computed and published if it
// differs from the last one. A receiver that lost events computes at once;
// a closed bus ends the watch. Each publish step starts a fresh check
// timer. The first status is computed but never published by itself.

#include <chrono>
#include <functional>

#include "qor/api/events/bus.hpp"
#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"

namespace qor_state::status_watch {

namespace asio = boost::asio;

using Millis = std::chrono::milliseconds;

// One computation; false when the engine state is gone (the watch ends).
using Compute = std::function<asio::awaitable<bool>()>;

asio::awaitable<void> run(qor_api::events::Receiver rx, qor_clock::SharedClock clock, Millis quiet,
                          Millis check, Compute first, Compute publish);

}  // namespace qor_state::status_watch
