#include <condition_variable>
#include <csignal>
#include <mutex>

#include "qor/applog/event.hpp"
#include "qor/async/oneshot.hpp"
#include "qor/async/runtime.hpp"
#include "qor/engine/headless/headless.hpp"
#include "qor/engine/host/end_signals.hpp"
#include "qor/engine/host/engine_host.hpp"
#include "qor/engine/host/process_end.hpp"
#include "qor/engine/host/shell.hpp"
#include "qor/engine/host/startup_trace.hpp"
#include "qor/engine/start/engine.hpp"

namespace qor_engine::headless {

namespace {

using host::shell_line;

// The headless application's loop: it runs until it is asked to exit.
class HeadlessLoop final : public host::AppExit {
 public:
  explicit HeadlessLoop(std::shared_ptr<host::ProcessEnd> end) : end_(std::move(end)) {}

  void request_exit(int code) override {
    end_->set_asked_exit_code(code);
    {
      std::lock_guard lock(mu_);
      code_ = code;
    }
    cv_.notify_all();
  }

  int wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return code_.has_value(); });
    return *code_;
  }

 private:
  std::shared_ptr<host::ProcessEnd> end_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> code_;
};

std::uint64_t since_start_ms(const qor_clock::Clock& clock) {
  return clock.monotonic().millis_since(qor_clock::MonoTime::zero());
}

}  // namespace

void run(qor_clock::SharedClock clock, const HeadlessOptions& options, StartParts parts) {
  qor_async::Runtime runtime({.workers = 2});
  auto end = std::make_shared<host::ProcessEnd>(clock);

  // Listening before anything is started: from here on an end signal is
  // an orderly quit, never the default end of the process.
  auto signals = end_signal::EndSignals::make(runtime.executor());
  if (!signals) {
    shell_line("could not listen for the end-of-session signals: " + signals.error().message());
    host::end_now(5);
  }
  // Holds the three signals to the end of the process: once the listener
  // above is gone with its task, a late signal of a burst must not end the
  // process the default way.
  boost::asio::signal_set later_signals(runtime.executor(), SIGINT, SIGTERM, SIGHUP);

  qor_applog::info("qor_desktop", "the engine is being started",
                   {qor_applog::num("since_start_ms", since_start_ms(*clock))});
  auto started = Engine::start(clock, start_options(options), runtime.executor(), std::move(parts));
  if (!started) {
    qor_applog::error("qor_desktop",
                      "the engine did not start: " + std::string(started.error().message()));
    shell_line(started.error().message());
    startup_trace::flush();
    host::end_now(5);
  }
  qor_applog::info("qor_desktop", "the engine started",
                   {qor_applog::num("since_start_ms", since_start_ms(*clock))});

  const auto& secrets = *started->interface().secrets();
  auto descriptor = write_descriptor(options.descriptor_folder, started->interface().base(),
                                     secrets.api.expose(), secrets.media.expose());
  if (!descriptor) {
    shell_line("could not write the engine descriptor: " + descriptor.error());
    host::end_now(5);
  }

  auto [stop_tx, stop_rx] = qor_async::oneshot::channel<std::monostate>();
  auto host = std::make_shared<host::EngineHost>(
      clock, std::move(stop_tx), runtime.spawn(std::move(*started).run_until(std::move(stop_rx))));
  startup_trace::flush();

  auto app = std::make_shared<HeadlessLoop>(end);
  runtime.spawn(host::stop_for_signal(host, app, end, std::move(*signals))).detach();
  const int code = app->wait();

  // The loop has ended, as a window toolkit's loop ends at sign-out: an
  // engine still running gets its stop, and a process that hangs after
  // that is ended by the watchdog.
  (void)runtime.block_on(host->stop_logged(host::kLoopEndedReason, host::kEndStopLimit));
  if (!end->quit_at()) end->end_after_grace(host::kEndGrace);
  std::error_code ignored;
  std::filesystem::remove(*descriptor, ignored);
  runtime.shutdown(std::chrono::milliseconds(1'000));
  // Ended here, with the signals still held (see `later_signals`).
  host::end_now(code);
}

}  // namespace qor_engine::headless
