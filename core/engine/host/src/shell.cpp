/*
 * Stops the engine and turns the outcome into the program's exit code, on a quit or on an end
 * signal. Both paths wait for the host's stop before they ask the application to exit, so the code
 * tells how the engine ended. The signal path then also ends the process itself if the application
 * outlasts a grace.
 */
#include "qor/engine/host/shell.hpp"

#include <unistd.h>

#include <string>

#include "qor/applog/event.hpp"
#include "qor/async/time.hpp"

namespace qor_engine::host {

// A write may take part of the line, so the loop drops what was taken and sends the rest.
void shell_line(std::string_view text) {
  const std::string line = "Quorrel: " + std::string(text) + "\n";
  std::string_view rest = line;
  while (!rest.empty()) {
    const auto n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

asio::awaitable<void> quit(std::shared_ptr<EngineHost> host, std::shared_ptr<AppExit> app,
                           std::shared_ptr<ProcessEnd> end) {
  // The limit is read at this moment: a quit deadline already running leaves less than the full
  // time.
  const Stopped result = co_await host->stop(end->quit_stop_limit());
  app->request_exit(quit_exit_code(result));
}

asio::awaitable<void> stop_for_signal(std::shared_ptr<EngineHost> host,
                                      std::shared_ptr<AppExit> app, std::shared_ptr<ProcessEnd> end,
                                      end_signal::EndSignals signals) {
  const int signal = co_await signals.recv();
  qor_applog::info("qor_desktop::engine_host", "the program was asked to end",
                   {qor_applog::display("signal", end_signal::EndSignals::name(signal))});
  const Stopped result = co_await host->stop_logged(kSignalReason, kEndStopLimit);
  // Clean and NotRunning both give 0.
  const int code = result == Stopped::Failed ? 4 : result == Stopped::TimedOut ? 3 : 0;
  app->request_exit(code);
  // Still here after the grace: the application's loop did not end.
  co_await qor_async::sleep(end->clock(), kEndGrace);
  end->end(code);
}

asio::awaitable<void> stop_for_signal(std::shared_ptr<EngineHost> host,
                                      std::shared_ptr<AppExit> app,
                                      std::shared_ptr<ProcessEnd> end) {
  auto signals = end_signal::EndSignals::make(co_await asio::this_coro::executor);
  if (!signals) {
    shell_line("could not listen for the end-of-session signals: " + signals.error().message());
    co_return;
  }
  co_await stop_for_signal(std::move(host), std::move(app), std::move(end), std::move(*signals));
}

}  // namespace qor_engine::host
