// The status watch's loop, and the engine state's watch and publish step
// over it. Computations run on the blocking pool, one at a time; the task
// keeps only a weak reference to the engine state between them.
#include "qor/state/engine/status_watch.hpp"

#include <memory>

#include "qor/async/blocking.hpp"
#include "qor/async/select.hpp"
#include "qor/async/time.hpp"
#include "qor/state/engine/engine_state.hpp"

namespace qor_state {
namespace status_watch {
namespace {

using qor_async::Error;

bool may_change(const qor_api::events::EventPtr& e) {
  return e && EngineState::status_may_change(e->type, e->data);
}

// Waits out the quiet window: every event before the deadline moves it on.
boost::asio::awaitable<void> quiet_window(qor_api::events::Receiver& rx,
                                          const qor_clock::SharedClock& clock, Millis quiet) {
  auto deadline = clock->monotonic().saturating_add(quiet);
  for (;;) {
    auto r = co_await qor_async::select(qor_async::sleep_until(clock, deadline), rx.recv());
    if (r.index() == 0) co_return;
    // Lost events or a closed bus: compute now.
    if (!std::get<1>(r)) co_return;
    deadline = clock->monotonic().saturating_add(quiet);
  }
}

}  // namespace

boost::asio::awaitable<void> run(qor_api::events::Receiver rx, qor_clock::SharedClock clock,
                                 Millis quiet, Millis check, Compute first, Compute publish) {
  if (!co_await first()) co_return;
  for (;;) {
    const auto timer = clock->monotonic().saturating_add(check);
    for (;;) {
      auto r = co_await qor_async::select(qor_async::sleep_until(clock, timer), rx.recv());
      if (r.index() == 0) break;
      auto& got = std::get<1>(r);
      if (!got) {
        if (got.error().kind() == Error::Kind::lagged) break;
        co_return;
      }
      if (!may_change(*got)) continue;
      co_await quiet_window(rx, clock, quiet);
      break;
    }
    if (!co_await publish()) co_return;
  }
}

}  // namespace status_watch

bool EngineState::publish_status_if_changed(nlohmann::json& last) const {
  auto now = status();
  if (now == last) return false;
  last = now;
  if (const auto& bus = config_.events) {
    bus->status_version().fetch_add(1);
    bus->publish("status.changed", now_ms(), std::move(now));
  }
  return true;
}

boost::asio::awaitable<void> EngineState::watch_status(qor_engine::Millis quiet,
                                                       qor_engine::Millis check) {
  // Subscribed here, before the task first runs: no event published after
  // this call is missed.
  if (!config_.events) return []() -> boost::asio::awaitable<void> { co_return; }();
  auto rx = config_.events->subscribe();
  std::weak_ptr<const EngineState> weak = weak_from_this();
  auto last = std::make_shared<nlohmann::json>();

  status_watch::Compute first = [weak, last]() -> boost::asio::awaitable<bool> {
    auto s = weak.lock();
    if (!s) co_return false;
    // Made outside the co_await: g++ 12 destroys captures made in its
    // operand twice.
    auto compute = [s] { return s->status(); };
    auto r = co_await qor_async::run_blocking(std::move(compute));
    *last = r ? std::move(*r) : nlohmann::json();
    co_return true;
  };
  status_watch::Compute publish = [weak, last]() -> boost::asio::awaitable<bool> {
    auto s = weak.lock();
    if (!s) co_return false;
    auto step = [s, seen = *last]() mutable {
      s->publish_status_if_changed(seen);
      return seen;
    };
    auto r = co_await qor_async::run_blocking(std::move(step));
    // A failed computation leaves null, so that the next status counts as
    // changed.
    *last = r ? std::move(*r) : nlohmann::json();
    co_return true;
  };
  return status_watch::run(std::move(rx), config_.clock, quiet, check, std::move(first),
                           std::move(publish));
}

}  // namespace qor_state
