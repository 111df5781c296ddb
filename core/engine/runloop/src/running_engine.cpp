#include "qor/engine/runloop/running_engine.hpp"

#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "qor/api/auth/auth.hpp"
#include "qor/api/events/bus.hpp"
#include "qor/api/jobs/jobs.hpp"
#include "qor/api/server/server.hpp"
#include "qor/applog/crash.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/select.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/engine/runloop/relay.hpp"

namespace qor_engine {

namespace {

constexpr std::string_view kTarget = "qor_engine";

using qor_api::errors::ApiError;
using Reopened = std::expected<void, ApiError>;

// One line on standard error, written whole.
void stderr_line(std::string_view text) {
  std::string line = "qor-engine: " + std::string(text) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const auto n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The error as a developer reads it: every part, named.
std::string debug_text(const ApiError& e) {
  std::string out = fmt::format("ApiError {{ status: {}, code: \"{}\", message: \"{}\"", e.status(),
                                e.code(), e.message());
  if (e.details()) out += fmt::format(", details: {}", e.details()->dump());
  if (e.retry_after_ms()) out += fmt::format(", retry_after_ms: {}", *e.retry_after_ms());
  return out + " }";
}

void report_reopen(const Reopened& r) {
  if (!r) stderr_line("could not reopen the existing family: " + debug_text(r.error()));
}

std::uint64_t ms_since(const qor_clock::SharedClock& clock, qor_clock::MonoTime start) {
  return clock->monotonic().millis_since(start);
}

// True once the library is open, or when no sender is left to say so.
asio::awaitable<void> library_opened(qor_async::watch::Receiver<bool> signal) {
  for (;;) {
    if (signal.borrow_and_update()) break;
    const auto changed = co_await signal.changed();
    if (!changed) break;
  }
}

// Waits for a reopen that goes on after the library opened (it still
// starts the network).
asio::awaitable<void> finish_reopen(qor_async::JoinHandle<Reopened> reopen) {
  auto r = co_await reopen.join();
  if (r && !*r) {
    stderr_line("could not finish starting the network after the family was reopened: " +
                debug_text(r->error()));
  }
}

asio::awaitable<void> key_store_retry(std::shared_ptr<EngineCalls> state,
                                      qor_clock::SharedClock clock, Millis every) {
  while (state->key_store_waiting()) {
    co_await qor_async::sleep(clock, every);
    report_reopen(co_await state->reopen_if_configured());
  }
}

asio::awaitable<void> missing_folder_retry(std::shared_ptr<EngineCalls> state,
                                           qor_clock::SharedClock clock) {
  if (!state->missing_main_folder()) co_return;
  do {
    co_await qor_async::sleep(clock, kMissingFolderRetry);
  } while (state->missing_main_folder());
  report_reopen(co_await state->reopen_if_configured());
}

asio::awaitable<void> wait_stop(StopSignal& stop) {
  // A sent stop and a dropped sender both mean stop.
  (void)co_await stop.recv();
}

asio::awaitable<RunResult> run_loop(RunningEngine engine, StopSignal stop);

}  // namespace

RunningEngine::RunningEngine(StartOptions options, qor_clock::SharedClock clock,
                             qor_api::interface::LocalInterface interface,
                             std::shared_ptr<EngineCalls> state,
                             std::shared_ptr<qor_api::events::EventBus> events, ServedParts served)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      interface_(std::move(interface)),
      state_(std::move(state)),
      events_(std::move(events)),
      served_(std::move(served)) {}

void RunningEngine::on_camera_prompt(std::function<void()> prompt) {
  state_->set_camera_prompt(std::move(prompt));
}

void RunningEngine::on_start_with_computer(std::function<void(bool)> apply) {
  state_->set_start_with_computer_apply(std::move(apply));
}

asio::awaitable<RunResult> RunningEngine::run_until(StopSignal stop) && {
  return run_loop(std::move(*this), std::move(stop));
}

namespace {

asio::awaitable<RunResult> run_loop(RunningEngine engine, StopSignal stop) {
  const auto ex = co_await asio::this_coro::executor;
  const auto state = engine.state();
  const auto clock = engine.clock();

  // 1. The family. In the desktop the screens are served as soon as the
  // library is open, while the reopen goes on to start the network.
  if (engine.options().reopen_in_loop) {
    report_reopen(co_await state->reopen_if_configured());
  } else {
    auto signal = state->library_opened_signal();
    auto reopen = qor_async::spawn(ex, state->reopen_if_configured());
    // Only the wait for the reopen is raced, never the reopen itself.
    auto first = co_await qor_async::select(reopen.join(), library_opened(std::move(signal)));
    if (first.index() == 0) {
      // A reopen task that failed or was stopped reports nothing here.
      if (const auto& r = std::get<0>(first); r) report_reopen(*r);
    } else {
      qor_async::spawn(ex, finish_reopen(std::move(reopen))).detach();
    }
  }

  // 2. and 3. Cameras, the retries and the relay set-up: none of these is
  // stopped by the quit.
  state->start_camera_watch();
  qor_async::spawn(ex, key_store_retry(state, clock, engine.options().key_store_retry)).detach();
  qor_async::spawn(ex, missing_folder_retry(state, clock)).detach();
  qor_async::spawn(ex, relay_setup(state, clock, engine.options().relay_wait)).detach();

  // 4. The watchers, kept for the quit.
  std::vector<qor_async::JoinHandle<void>> watchers;
  watchers.push_back(qor_async::spawn(ex, state->watch_albums(Millis(15'000), Millis(45'000))));
  watchers.push_back(qor_async::spawn(ex, state->watch_globe(Millis(2'000))));
  watchers.push_back(qor_async::spawn(ex, state->watch_network_warmup()));
  watchers.push_back(qor_async::spawn(ex, state->watch_status(Millis(500), Millis(10'000))));
  watchers.push_back(qor_async::spawn(ex, state->watch_usb_mirrors()));
  auto jobs = std::make_shared<qor_api::jobs::JobStore>();
  auto busy = qor_async::spawn(ex, state->watch_busy(jobs));

  // 5. The API.
  auto auth = std::make_shared<const qor_api::auth::AuthContext>(qor_api::auth::AuthContext{
      engine.interface().secrets(), engine.options().page_origin, engine.interface().port()});
  auto added = engine.take_served();
  auto api = qor_api::server::router(qor_api::server::AppState{state->api_state(), engine.events(),
                                                               jobs, std::move(added.engine_info)},
                                     auth, {}, std::move(added.routes));
  const auto serving_since = clock->monotonic();

  // 6. and 7. Serve until the stop.
  auto listener = engine.take_listener();
  if (!listener.is_open()) {
    stderr_line(
        "could not serve the local interface: the listener is not open (it was handed over "
        "already)");
    co_await wait_stop(stop);
  } else {
    qor_api::http::Shutdown shutdown;
    auto server = qor_async::spawn(ex, qor_api::server::serve(std::move(listener), std::move(api),
                                                              auth, {.clock = clock}, shutdown));
    auto ended = co_await qor_async::select(server.join(), wait_stop(stop));
    std::optional<qor_async::TaskResult<void>> served;
    if (ended.index() == 0) {
      served = std::move(std::get<0>(ended));
    } else {
      shutdown.request();
      auto closing =
          co_await qor_async::select(server.join(), qor_async::sleep(clock, kHttpCloseLimit));
      if (closing.index() == 0) {
        served = std::move(std::get<0>(closing));
      } else {
        server.abort();
        (void)co_await server.join();
        qor_applog::warn(
            kTarget,
            "quit: the local interface still had open connections after the wait; they are cut",
            {qor_applog::num("limit_ms", kHttpCloseLimit.count())});
      }
    }
    if (served && !*served)
      stderr_line("the local interface stopped with an error: " + served->error().message());
    qor_applog::info(kTarget, "quit: the local interface is closed",
                     {qor_applog::num("took_ms", ms_since(clock, serving_since))});
  }

  // 8. An orderly end: the next start reports nothing.
  if (engine.options().app_data)
    qor_applog::crash::end_run(logs_folder(*engine.options().app_data));

  // 9. The watchers.
  for (auto& w : watchers) w.abort();
  busy.abort();
  state->write_busy_idle();

  // 10. and 11. The network, within its limit even when its own stop hangs.
  const auto network_since = clock->monotonic();
  auto stopped = co_await qor_async::timeout(clock, kNetworkCloseLimit,
                                             state->stop_for_quit(kNetworkCloseLimit));
  if (!stopped || !*stopped)
    qor_applog::warn(kTarget, "quit: a connection was still busy after the wait; it is left");
  qor_applog::info(kTarget, "quit: the network node is closed",
                   {qor_applog::num("took_ms", ms_since(clock, network_since))});

  // 12. The engine goes with this frame.
  co_return RunResult{};
}

}  // namespace
}  // namespace qor_engine
