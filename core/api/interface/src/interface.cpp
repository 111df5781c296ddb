/*
 * Opens the loopback listener for one engine run and turns failures into readable errors. The two
 * shorter forms fill in port 0 and the system's random source, then end in the three-argument
 * `open_on`. It draws the secrets first and opens a socket only once they exist.
 */
#include "qor/api/interface/interface.hpp"

#include <fmt/format.h>

namespace qor_api::interface {

std::string_view OpenError::code() const { return kind_ == Kind::random ? "random" : "bind"; }

std::string OpenError::message() const {
  if (kind_ == Kind::random) {
    std::string out = "the operating system gave no random numbers for the API secrets";
    // A missing or zero error number adds no suffix; 38 adds " (error 38)".
    if (errno_ && *errno_ != 0) out += fmt::format(" (error {})", *errno_);
    return out;
  }
  return "no port on 127.0.0.1 for the local interface: " + error_.message();
}

std::expected<LocalInterface, OpenError> LocalInterface::open(const asio::any_io_executor& ex) {
  return open_on(ex, 0);
}

std::expected<LocalInterface, OpenError> LocalInterface::open_on(const asio::any_io_executor& ex,
                                                                 std::uint16_t port) {
  return open_on(ex, port, secrets::system_random);
}

std::expected<LocalInterface, OpenError> LocalInterface::open_on(
    const asio::any_io_executor& ex, std::uint16_t port, const secrets::RandomSource& source) {
  auto s = secrets::Secrets::generate(source);
  if (!s) return std::unexpected(OpenError::random(s.error().errno_value));

  using tcp = asio::ip::tcp;
  tcp::acceptor listener(ex);
  boost::system::error_code ec;
  tcp::endpoint at(asio::ip::address_v4::loopback(), port);
  // Each step runs only if the one before succeeded, so `ec` keeps the first error. A failure in
  // opening, binding or listening is reported as kind `bind`.
  listener.open(at.protocol(), ec);
  // No SO_REUSEADDR: a second engine must not share a fixed port.
  if (!ec) listener.bind(at, ec);
  if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(OpenError::bind(ec));
  // With port 0 the system picks the number during bind, so the real port has to be read back from
  // the socket.
  auto bound = listener.local_endpoint(ec);
  if (ec) return std::unexpected(OpenError::bind(ec));
  return LocalInterface(std::move(*s), std::move(listener), bound.port());
}

std::string LocalInterface::base() const {
  return fmt::format("http://127.0.0.1:{}/api/v1", port_);
}

}  // namespace qor_api::interface
