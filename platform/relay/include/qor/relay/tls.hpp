#pragma once
// TLS 1.3 over TCP for the relay's links: GnuTLS works on memory, the
// socket is driven by Asio, so a link waits without a thread of its own.
// Only this library's source includes GnuTLS.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor/relay/proof.hpp"

namespace qor_relay {

struct TlsError {
  std::string message;
};

// A server's certificate chain and key (PEM files).
class ServerIdentity {
 public:
  static std::expected<std::shared_ptr<const ServerIdentity>, TlsError> load(
      const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~ServerIdentity();
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit ServerIdentity(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// What a client trusts: the system's store and, when given, the anchors of
// one more PEM file.
class ClientTrust {
 public:
  static std::expected<std::shared_ptr<const ClientTrust>, TlsError> load(
      const std::optional<std::filesystem::path>& extra_anchors);
  ~ClientTrust();
  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit ClientTrust(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One TLS 1.3 connection with ALPN "qor-relay/1". Reads and writes may wait
// at the same time (one of each); the stream stays on its socket's
// executor, which must be a strand or a single thread.
class TlsStream {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // The server's side: the handshake, or why it failed.
  static boost::asio::awaitable<std::expected<std::unique_ptr<TlsStream>, TlsError>> accept(
      Socket socket, std::shared_ptr<const ServerIdentity> identity);
  // The client's side: the server's certificate is checked against `trust`
  // and `host` (a DNS name or an address literal).
  static boost::asio::awaitable<std::expected<std::unique_ptr<TlsStream>, TlsError>> connect(
      Socket socket, std::shared_ptr<const ClientTrust> trust, std::string host);

  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Some bytes into `buf`; 0 when the peer ended the stream in order.
  boost::asio::awaitable<std::expected<std::size_t, TlsError>> read_some(std::span<std::uint8_t> buf);
  boost::asio::awaitable<std::expected<void, TlsError>> write_all(std::span<const std::uint8_t> bytes);
  // The session's 32 bytes for the client's proof.
  std::expected<Exporter, TlsError> exporter() const;
  // Ends the TLS session (a close notify, when it can go at once) and the
  // socket.
  void close();
  Socket& socket();

  struct Impl;

 private:
  explicit TlsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qor_relay
