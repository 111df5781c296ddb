#pragma once
// The relay program's working part: the server on its listening socket,
// the allow list read again on demand, and the log's lines. `main` adds the
// signals; tests drive it on a clock of their own.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "qor/async/notify.hpp"
#include "qor/clock/clock.hpp"
#include "qor/relay/options.hpp"
#include "qor/relay/server.hpp"

namespace qor_relay {

inline constexpr std::chrono::seconds kSummaryEvery{60};

// The log line of a link's admission, refusal or end.
std::string line_of(const LinkEvent& event);
std::string summary_line(const ServerCounts& counts);

class RelayService {
 public:
  using Line = std::function<void(std::string_view)>;

  // Loads the certificate and the allow list and listens; blocking, so
  // called once before the service runs. A fault is the text for the user.
  static std::expected<std::shared_ptr<RelayService>, std::string> open(
      boost::asio::any_io_executor ex, const RelayOptions& options, qor_clock::SharedClock clock,
      Line line);

  boost::asio::ip::tcp::endpoint local() const;
  const std::shared_ptr<RelayServer>& server() const { return server_; }

  // Serves until `stop`, with a summary line every minute on the clock.
  boost::asio::awaitable<void> run();
  // Reads the allow list again; a list that cannot be read leaves the one
  // in use. Like `stop`, on the service's executor.
  boost::asio::awaitable<void> reload();
  void stop();

 private:
  RelayService() = default;
  boost::asio::awaitable<void> summaries();

  RelayOptions options_;
  qor_clock::SharedClock clock_;
  Line line_;
  std::shared_ptr<RelayServer> server_;
  std::unique_ptr<boost::asio::ip::tcp::acceptor> acceptor_;
  qor_async::Notify stopped_;
};

}  // namespace qor_relay
