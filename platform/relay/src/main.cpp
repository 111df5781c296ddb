// qor-relay: the relay server (PROTOCOL.md). Lines to stderr; SIGHUP reads
// the allow list again, SIGTERM or SIGINT ends it.

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <fmt/ostream.h>

#include <csignal>
#include <cstdio>

#include "qor/async/runtime.hpp"
#include "qor/relay/options.hpp"
#include "qor/relay/service.hpp"

namespace {

namespace asio = boost::asio;

// Each line with its UTC time, written whole.
void print_line(const qor_clock::Clock& clock, std::string_view text) {
  const auto ms = clock.wall_ms();
  const std::chrono::sys_seconds secs{std::chrono::seconds(ms / 1000)};
  const auto line = fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z {}\n", secs, ms % 1000, text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

asio::awaitable<void> signals(asio::signal_set* set,
                              std::shared_ptr<qor_relay::RelayService> service,
                              qor_relay::RelayService::Line line) {
  for (;;) {
    const int sig = co_await set->async_wait(asio::use_awaitable);
    if (sig == SIGHUP) {
      co_await service->reload();
      continue;
    }
    line(fmt::format("stopping on {}", sig == SIGTERM ? "SIGTERM" : "SIGINT"));
    service->stop();
    co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  auto options = qor_relay::parse_options(argc, argv);
  if (!options) {
    std::fputs(options.error().text.c_str(), options.error().code == 0 ? stdout : stderr);
    return options.error().code;
  }
  auto clock = qor_clock::SystemClock::shared();
  qor_relay::RelayService::Line line = [clock](std::string_view text) {
    print_line(*clock, text);
  };
  // One worker: the server's links live on one thread.
  qor_async::Runtime rt({.workers = 1});
  auto service = qor_relay::RelayService::open(rt.executor(), *options, clock, line);
  if (!service) {
    line("cannot start: " + service.error());
    return 1;
  }
  // Taken before the first line: whoever waits for it may signal at once.
  asio::signal_set set(rt.executor(), SIGHUP, SIGTERM, SIGINT);
  auto signal_task = rt.spawn(signals(&set, *service, line));
  line(fmt::format("listening on {}", fmt::streamed((*service)->local())));
  (void)rt.block_on((*service)->run());
  signal_task.abort();
  rt.shutdown(std::chrono::seconds(5));
  line("stopped");
  return 0;
}
