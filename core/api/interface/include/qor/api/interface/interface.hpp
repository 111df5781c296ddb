#pragma once
// The local interface of one engine run: a TCP listener on 127.0.0.1 and
// this run's two secrets. Opened at engine start, before the page is told
// where the API is; served later by the API server.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>

#include "qor/api/secrets/secrets.hpp"
#include "qor/async/asio.hpp"

namespace qor_api::interface {

namespace asio = boost::asio;

class OpenError {
 public:
  enum class Kind : std::uint8_t { random, bind };

  static OpenError random(std::optional<int> errno_value) {
    return OpenError(Kind::random, errno_value, {});
  }
  static OpenError bind(std::error_code error) {
    return OpenError(Kind::bind, std::nullopt, error);
  }

  Kind kind() const { return kind_; }
  std::string_view code() const;
  std::string message() const;

 private:
  OpenError(Kind kind, std::optional<int> errno_value, std::error_code error)
      : kind_(kind), errno_(errno_value), error_(error) {}

  Kind kind_;
  std::optional<int> errno_;
  std::error_code error_;
};

class LocalInterface {
 public:
  // On a port the system chooses.
  static std::expected<LocalInterface, OpenError> open(const asio::any_io_executor& ex);
  static std::expected<LocalInterface, OpenError> open_on(const asio::any_io_executor& ex,
                                                          std::uint16_t port);
  // With a given random source, for tests of its failure.
  static std::expected<LocalInterface, OpenError> open_on(const asio::any_io_executor& ex,
                                                          std::uint16_t port,
                                                          const secrets::RandomSource& source);

  // "http://127.0.0.1:<port>/api/v1"
  std::string base() const;
  std::uint16_t port() const { return port_; }
  const std::shared_ptr<const secrets::Secrets>& secrets() const { return secrets_; }

  // Hands the listener to the server; the interface keeps its port and
  // secrets.
  asio::ip::tcp::acceptor take_listener() { return std::move(listener_); }

 private:
  LocalInterface(std::shared_ptr<const secrets::Secrets> s, asio::ip::tcp::acceptor l,
                 std::uint16_t port)
      : secrets_(std::move(s)), listener_(std::move(l)), port_(port) {}

  std::shared_ptr<const secrets::Secrets> secrets_;
  asio::ip::tcp::acceptor listener_;
  std::uint16_t port_;
};

}  // namespace qor_api::interface
