#pragma once
// The end signals SIGINT, SIGTERM and SIGHUP, taken through the async
// runtime's signal facility instead of ending the process on the spot.

#include <expected>
#include <memory>
#include <string_view>
#include <system_error>

#include <boost/asio/signal_set.hpp>

#include "qor/async/asio.hpp"

namespace qor_engine {
namespace asio = boost::asio;
}

namespace qor_engine::end_signal {

class EndSignals {
 public:
  // Listens for SIGINT, then SIGTERM, then SIGHUP; the first that cannot be
  // listened for is the error, and none stays registered.
  static std::expected<EndSignals, std::error_code> make(const asio::any_io_executor& ex);

  // The next of the three signals (its number); several pending ones come
  // in any order.
  asio::awaitable<int> recv();

  // "SIGINT", "SIGTERM", "SIGHUP"; "signal" for any other.
  static std::string_view name(int signal);

 private:
  explicit EndSignals(std::unique_ptr<asio::signal_set> set) : set_(std::move(set)) {}
  std::unique_ptr<asio::signal_set> set_;
};

}  // namespace qor_engine::end_signal
