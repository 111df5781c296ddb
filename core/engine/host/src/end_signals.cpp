/*
 * Registers one signal set for the end signals and hands out each arrival as an awaited number;
 * make comes first, and recv is then awaited once per signal.
 */
#include "qor/engine/host/end_signals.hpp"

#include <csignal>

namespace qor_engine::end_signal {

std::expected<EndSignals, std::error_code> EndSignals::make(const asio::any_io_executor& ex) {
  auto set = std::make_unique<asio::signal_set>(ex);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    boost::system::error_code ec;
    set->add(sig, ec);
    if (ec) {
      boost::system::error_code ignored;
      // Drops the signals already added, such as SIGINT when SIGTERM fails.
      set->clear(ignored);
      return std::unexpected(std::error_code(ec));
    }
  }
  return EndSignals(std::move(set));
}

// The coroutine reaches the set through this object, which must outlive the wait.
asio::awaitable<int> EndSignals::recv() {
  co_return co_await set_->async_wait(asio::use_awaitable);
}

std::string_view EndSignals::name(int signal) {
  switch (signal) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal";
  }
}

}  // namespace qor_engine::end_signal
