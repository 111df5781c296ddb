/*
 * Stops the engine task at most once and gives its outcome to everyone who asks. The first stop
 * takes the running state out under the mutex, leaves a watch receiver in its place and carries
 * the stop through; later stops wait on a copy of that receiver. When the first stop ends, the
 * state becomes gone and the result, if there is one, goes out on the channel. Nothing is awaited
 * while the mutex is held.
 */
#include "qor/engine/host/engine_host.hpp"

#include "qor/applog/event.hpp"
#include "qor/async/time.hpp"
#include "qor/engine/host/shell.hpp"

namespace qor_engine::host {

namespace {

constexpr std::string_view kTarget = "qor_desktop::engine_host";

using Publish = qor_async::watch::Sender<std::optional<Stopped>>;

// Cuts off the fraction: 1,999,999 ns gives 1.
std::uint64_t whole_ms(Limit limit) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
}

asio::awaitable<Stopped> first_result(StopWatch stop) {
  std::optional<Stopped> result;
  for (;;) {
    // Reads before waiting, so a result published before this receiver began to wait is found at
    // once.
    result = stop.borrow_and_update();
    if (result) break;
    const auto changed = co_await stop.changed();
    if (!changed) {
      // The sender went without a result, unless it published one last.
      result = stop.borrow();
      break;
    }
  }
  co_return result.value_or(Stopped::Failed);
}

}  // namespace

std::string_view stopped_name(Stopped s) {
  switch (s) {
    case Stopped::Clean: return "Clean";
    case Stopped::Failed: return "Failed";
    case Stopped::TimedOut: return "TimedOut";
    case Stopped::NotRunning: return "NotRunning";
  }
  // Reached only by a value outside the enum.
  return "Failed";
}

int quit_exit_code(Stopped s) {
  switch (s) {
    case Stopped::Failed: return 4;
    case Stopped::TimedOut: return 3;
    case Stopped::Clean:
    case Stopped::NotRunning: return 0;
  }
  return 4;
}

asio::awaitable<Stopped> wait_for_first_stop(qor_clock::SharedClock clock, StopWatch stop,
                                             Limit limit) {
  // An empty answer means the limit ran out before a result or a close was seen.
  auto r = co_await qor_async::timeout(std::move(clock), limit, first_result(std::move(stop)));
  co_return r ? *r : Stopped::TimedOut;
}

EngineHost::EngineHost(qor_clock::SharedClock clock)
    : clock_(std::move(clock)), did_not_start_(true), life_(Gone{}) {}

EngineHost::EngineHost(qor_clock::SharedClock clock, StopSender stop, EngineTask task)
    : clock_(std::move(clock)),
      did_not_start_(false),
      life_(Running{std::move(stop), std::move(task)}) {}

bool EngineHost::is_gone() const {
  std::lock_guard lock(mu_);
  return std::holds_alternative<Gone>(life_);
}

// Each caller brings its own limit, so a second stop with a shorter one can answer TimedOut while
// the first is still waiting.
asio::awaitable<Stopped> EngineHost::stop(Limit limit) {
  std::optional<Running> running;
  std::optional<StopWatch> other;
  std::optional<Publish> publish;
  {
    std::lock_guard lock(mu_);
    if (auto* r = std::get_if<Running>(&life_)) {
      auto [tx, rx] = qor_async::watch::channel<std::optional<Stopped>>(std::nullopt);
      // Moving the handles out and changing the state under one lock makes exactly one caller the
      // owner of the stop.
      running.emplace(std::move(*r));
      publish.emplace(std::move(tx));
      life_ = Stopping{std::move(rx)};
    } else if (auto* s = std::get_if<Stopping>(&life_)) {
      // A copy, so the stored receiver stays for further stops.
      other.emplace(s->result);
    }
  }
  if (running) co_return co_await stop_running(std::move(*running), std::move(*publish), limit);
  if (other) co_return co_await wait_for_first_stop(clock_, std::move(*other), limit);
  co_return Stopped::NotRunning;
}

asio::awaitable<Stopped> EngineHost::stop_running(Running running, Publish publish, Limit limit) {
  // Whatever happens below, even this stop being cancelled, the life ends
  // gone and the waiting stops learn of it.
  struct Ending {
    EngineHost& host;
    Publish& publish;
    std::optional<Stopped> result;
    ~Ending() {
      {
        std::lock_guard lock(host.mu_);
        // Set before the result is sent, so a stop woken by it already finds the host gone.
        host.life_ = Gone{};
      }
      // Without a result nothing is sent; the sender then goes with the coroutine's frame, and
      // waiting stops read the closed channel as Failed.
      if (result) publish.send(*result);
    }
  } ending{*this, publish, std::nullopt};

  (void)running.stop.send(std::monostate{});
  std::optional<qor_async::TaskResult<RunResult>> ended;
  // A task that has already ended gives its real result even when the limit is zero.
  if (running.task.is_finished()) {
    ended = co_await running.task.join();
  } else {
    auto r = co_await qor_async::timeout(clock_, limit, running.task.join());
    if (r) ended = std::move(*r);
  }

  // Three layers are told apart below: empty when the limit ran out, an outer error when the task
  // itself failed, an inner error when the engine returned one.
  Stopped result = Stopped::Clean;
  if (!ended) {
    // Left running: the process end takes it.
    running.task.detach();
    result = Stopped::TimedOut;
  } else if (!*ended) {
    shell_line("the engine's task failed: " + ended->error().message());
    result = Stopped::Failed;
  } else if (!**ended) {
    shell_line("the engine stopped with an error: " + std::string((*ended)->error().message()));
    result = Stopped::Failed;
  }
  // Only recorded here; the destructor of ending publishes it on the way out.
  ending.result = result;
  co_return result;
}

asio::awaitable<Stopped> EngineHost::stop_logged(std::string_view reason, Limit limit) {
  // The lock is released between this check and the stop, so a stop that finishes in between still
  // leads to both log lines, with NotRunning as the result.
  if (is_gone()) co_return Stopped::NotRunning;
  const auto since = clock_->monotonic();
  qor_applog::info(kTarget, reason, {qor_applog::num("limit_ms", whole_ms(limit))});
  const Stopped result = co_await stop(limit);
  qor_applog::info(kTarget, "the engine was stopped before the program ends",
                   {qor_applog::display("result", stopped_name(result)),
                    qor_applog::num("took_ms", clock_->monotonic().millis_since(since))});
  co_return result;
}

}  // namespace qor_engine::host
