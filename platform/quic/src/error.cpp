/*
 * Builds the errors this library reports and turns them into text. The factory functions fix an
 * error's kind and attach only what that kind needs: a detail string, an OS error, a close reason
 * or a stream code. Two readers then switch on the kind: one gives a fixed identifier, the other a
 * sentence that draws on the attached data. A lost connection passes the sentence on to its close
 * reason, which names transport codes through the helpers at the top. A new kind therefore needs a
 * case in both switches, or it reads as unknown.
 */
#include "qor/quic/error.hpp"

#include <fmt/format.h>

#include <cctype>

namespace qor_quic {
namespace {

// Lowercases the first letter because the text lands after a colon: on Linux, error 98 ends a bind
// message with "address already in use (os error 98)".
std::string os_text(std::error_code ec) {
  std::string m = ec.message();
  // An empty message has no first character to change. The cast to unsigned char matters because
  // tolower is undefined for negative values other than EOF, which a plain char outside ASCII can
  // be.
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return fmt::format("{} (os error {})", m, ec.value());
}

// Names of the transport error codes a peer may send (RFC 9000, 20.1).
std::string transport_code_text(std::uint64_t code) {
  // The position is the code, so entries must keep their order and leave no gaps: 0x0a picks
  // "protocol_violation", and the last entry is 0x10.
  static constexpr std::string_view kNames[] = {"no_error",
                                                "internal_error",
                                                "connection_refused",
                                                "flow_control_error",
                                                "stream_limit_error",
                                                "stream_state_error",
                                                "final_size_error",
                                                "frame_encoding_error",
                                                "transport_parameter_error",
                                                "connection_id_limit_error",
                                                "protocol_violation",
                                                "invalid_token",
                                                "application_error",
                                                "crypto_buffer_exceeded",
                                                "key_update_error",
                                                "aead_limit_reached",
                                                "no_viable_path"};
  if (code < std::size(kNames)) return std::string(kNames[code]);
  // The low byte of this range carries the TLS alert, printed in decimal: 0x178 gives
  // "crypto_error (TLS alert 120)".
  if (code >= 0x100 && code <= 0x1ff)
    return fmt::format("crypto_error (TLS alert {})", code - 0x100);
  // Codes outside both ranges stay numeric, with the prefix: 17 becomes "0x11".
  return fmt::format("{:#x}", code);
}

}  // namespace

// An application's code is printed as a plain number, since its meaning belongs to the
// application, while a transport code is looked up by name. An empty reason gets its own format so
// that no colon is left dangling. The other kinds ignore both code and reason.
std::string CloseReason::text() const {
  switch (kind) {
    case CloseKind::peer_application:
      if (reason.empty()) return fmt::format("the peer closed the connection with code {}", code);
      return fmt::format("the peer closed the connection with code {}: {}", code, reason);
    case CloseKind::closed_here: return "the connection was closed here";
    case CloseKind::idle_timeout: return "the connection timed out";
    case CloseKind::transport_error:
      if (reason.empty()) return fmt::format("transport error {}", transport_code_text(code));
      return fmt::format("transport error {}: {}", transport_code_text(code), reason);
    case CloseKind::reset: return "the peer reset the connection";
  }
  // Reached only when the kind matches no case above.
  return "the connection ended";
}

// The address becomes the detail string; the OS error is kept beside it and rendered only when the
// message is asked for.
Error Error::bind_failed(std::string address, std::error_code os) {
  Error e(ErrorKind::bind_failed, std::move(address));
  e.os_ = os;
  return e;
}
Error Error::invalid_address(std::string what) {
  return {ErrorKind::invalid_address, std::move(what)};
}
Error Error::invalid_key(std::string what) { return {ErrorKind::invalid_key, std::move(what)}; }
Error Error::tls_setup(std::string what) { return {ErrorKind::tls_setup, std::move(what)}; }
Error Error::endpoint_closed() { return {ErrorKind::endpoint_closed, {}}; }
Error Error::no_address() { return {ErrorKind::no_address, {}}; }
Error Error::connect_failed(std::string what) {
  return {ErrorKind::connect_failed, std::move(what)};
}
Error Error::wrong_peer_key() { return {ErrorKind::wrong_peer_key, {}}; }
Error Error::alpn_refused() { return {ErrorKind::alpn_refused, {}}; }
Error Error::connection_lost(CloseReason reason) {
  Error e(ErrorKind::connection_lost, {});
  e.close_ = std::move(reason);
  return e;
}
// Shares its code field with stream_stopped, so only the kind tells which of the two the peer did.
Error Error::stream_reset(std::uint64_t code) {
  Error e(ErrorKind::stream_reset, {});
  e.app_code_ = code;
  return e;
}
Error Error::stream_stopped(std::uint64_t code) {
  Error e(ErrorKind::stream_stopped, {});
  e.app_code_ = code;
  return e;
}
Error Error::stream_closed() { return {ErrorKind::stream_closed, {}}; }
Error Error::cancelled() { return {ErrorKind::cancelled, {}}; }

// The views point at string literals, so they stay valid after the error is gone.
std::string_view Error::code() const {
  switch (kind_) {
    case ErrorKind::bind_failed: return "bind_failed";
    case ErrorKind::invalid_address: return "invalid_address";
    case ErrorKind::invalid_key: return "invalid_key";
    case ErrorKind::tls_setup: return "tls_setup";
    case ErrorKind::endpoint_closed: return "endpoint_closed";
    case ErrorKind::no_address: return "no_address";
    case ErrorKind::connect_failed: return "connect_failed";
    case ErrorKind::wrong_peer_key: return "wrong_peer_key";
    case ErrorKind::alpn_refused: return "alpn_refused";
    case ErrorKind::connection_lost: return "connection_lost";
    case ErrorKind::stream_reset: return "stream_reset";
    case ErrorKind::stream_stopped: return "stream_stopped";
    case ErrorKind::stream_closed: return "stream_closed";
    case ErrorKind::cancelled: return "cancelled";
  }
  return "unknown";
}

std::string Error::message() const {
  switch (kind_) {
    case ErrorKind::bind_failed:
      // Without an OS error the sentence still names the address and ends in "unknown error".
      return fmt::format("could not bind {}: {}", detail_, os_ ? os_text(*os_) : "unknown error");
    case ErrorKind::invalid_address: return fmt::format("unusable address: {}", detail_);
    case ErrorKind::invalid_key: return fmt::format("not a valid device key: {}", detail_);
    case ErrorKind::tls_setup: return fmt::format("could not set up TLS: {}", detail_);
    case ErrorKind::endpoint_closed: return "the endpoint is closed";
    case ErrorKind::no_address: return "no address to connect to";
    case ErrorKind::connect_failed: return fmt::format("could not connect: {}", detail_);
    case ErrorKind::wrong_peer_key: return "the peer presented another key than the one dialled";
    case ErrorKind::alpn_refused: return "the peer accepts none of the offered protocols";
    case ErrorKind::connection_lost:
      return close_ ? close_->text() : std::string("the connection ended");
    case ErrorKind::stream_reset:
      // An absent code reads the same as code 0 here.
      return fmt::format("the peer reset the stream with code {}", app_code_.value_or(0));
    case ErrorKind::stream_stopped:
      return fmt::format("the peer stopped the stream with code {}", app_code_.value_or(0));
    case ErrorKind::stream_closed: return "the stream is already closed";
    case ErrorKind::cancelled: return "the operation was cancelled";
  }
  return "unknown error";
}

}  // namespace qor_quic
