#pragma once
// Failures of the QUIC connection layer. Every operation reports them as
// values; `code()` is a stable snake_case name and `message()` the text for
// people. A lost connection carries the reason it ended, so that callers can
// tell a peer's application close from a close of their own or a time-out.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qor_quic {

// How a connection ended.
enum class CloseKind : std::uint8_t {
  peer_application,  // the peer closed it with an application code
  closed_here,       // this side closed it (or its endpoint was closed)
  idle_timeout,      // nothing was heard from the peer for the idle time-out
  transport_error,   // a protocol failure, reported by either side
  reset,             // the peer no longer knew the connection (stateless reset)
};

struct CloseReason {
  CloseKind kind = CloseKind::closed_here;
  // The application code (peer_application, closed_here) or the QUIC
  // transport error code (transport_error); 0 otherwise.
  std::uint64_t code = 0;
  // The reason bytes the closing side sent, or a description of a local
  // transport failure.
  std::string reason;

  std::string text() const;
  friend bool operator==(const CloseReason&, const CloseReason&) = default;
};

enum class ErrorKind : std::uint8_t {
  bind_failed,      // a socket could not be bound; carries the OS error
  invalid_address,  // an address of the wrong family or otherwise unusable
  invalid_key,      // bytes that are not a valid Ed25519 public key
  tls_setup,        // the TLS library refused our key or settings
  endpoint_closed,  // the endpoint was closed
  no_address,       // a connect without any usable address
  connect_failed,   // no path answered, or the handshake failed
  wrong_peer_key,   // the acceptor presented another key than the one dialled
  alpn_refused,     // the acceptor takes none of the offered protocols
  connection_lost,  // the connection ended; carries the close reason
  stream_reset,     // read side: the peer reset the stream with a code
  stream_stopped,   // write side: the peer asked to stop sending with a code
  stream_closed,    // the stream was already finished, reset or stopped here
  cancelled,        // the caller gave the operation up
};

class Error {
 public:
  static Error bind_failed(std::string address, std::error_code os);
  static Error invalid_address(std::string what);
  static Error invalid_key(std::string what);
  static Error tls_setup(std::string what);
  static Error endpoint_closed();
  static Error no_address();
  static Error connect_failed(std::string what);
  static Error wrong_peer_key();
  static Error alpn_refused();
  static Error connection_lost(CloseReason reason);
  static Error stream_reset(std::uint64_t code);
  static Error stream_stopped(std::uint64_t code);
  static Error stream_closed();
  static Error cancelled();

  ErrorKind kind() const { return kind_; }
  std::string_view code() const;
  std::string message() const;

  // The OS error of a refused bind.
  std::optional<std::error_code> os_error() const { return os_; }
  // The peer's application code of stream_reset and stream_stopped.
  std::optional<std::uint64_t> app_code() const { return app_code_; }
  // Why the connection ended, for connection_lost.
  const std::optional<CloseReason>& close_reason() const { return close_; }

 private:
  Error(ErrorKind k, std::string detail) : kind_(k), detail_(std::move(detail)) {}
  ErrorKind kind_;
  std::string detail_;
  std::optional<std::error_code> os_;
  std::optional<std::uint64_t> app_code_;
  std::optional<CloseReason> close_;
};

}  // namespace qor_quic
