#pragma once
// Why a frame could not be written or read, and how failures of the QUIC
// layer become frame errors. Each error stands for the wire error code that
// is told to the peer (or used as close code) when it ends a conversation.

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "qor/cbor/error.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/quic/error.hpp"

namespace qor_net::frame {

class FrameError {
 public:
  enum class Kind : std::uint8_t {
    truncated,     // the stream ended after part of a frame
    empty,         // a length prefix of 0
    too_long,      // a body over the limit; see length()
    cbor,          // the body is not one deterministic CBOR item; see cbor_error()
    not_map,       // the body is an item but not a map
    peer_closed,   // the peer closed the connection; see app_code()
    peer_stopped,  // the peer reset or stopped the stream; see app_code()
    closed_here,   // this side closed the connection
    stream,        // any other failure of the stream or connection; see detail()
  };

  static FrameError truncated() { return FrameError(Kind::truncated); }
  static FrameError empty() { return FrameError(Kind::empty); }
  static FrameError too_long(std::uint64_t length) { return FrameError(Kind::too_long, length); }
  static FrameError cbor(qor_cbor::CborError error);
  static FrameError not_map() { return FrameError(Kind::not_map); }
  static FrameError peer_closed(std::uint64_t code) { return FrameError(Kind::peer_closed, code); }
  static FrameError peer_stopped(std::uint64_t code) {
    return FrameError(Kind::peer_stopped, code);
  }
  static FrameError closed_here() { return FrameError(Kind::closed_here); }
  static FrameError stream(std::string text);

  Kind kind() const { return kind_; }
  // The body length of too_long.
  std::uint64_t length() const { return number_; }
  // The peer's application code of peer_closed and peer_stopped.
  std::uint64_t app_code() const { return number_; }
  // The decoder's refusal, for cbor.
  const std::optional<qor_cbor::CborError>& cbor_error() const { return cbor_; }
  // The QUIC layer's description, for stream.
  const std::string& detail() const { return detail_; }

  // "truncated", "empty", "too_long", "cbor", "not_map", "peer_closed",
  // "peer_stopped", "closed_here", "stream".
  std::string_view code() const;
  // E.g. "a frame of 1048577 bytes, over the limit",
  // "the peer closed the connection: device_removed (12)".
  std::string message() const;
  // The wire error code this failure stands for.
  codes::ErrorCode error_code() const;

  bool operator==(const FrameError&) const = default;

 private:
  explicit FrameError(Kind k, std::uint64_t number = 0) : kind_(k), number_(number) {}
  Kind kind_;
  std::uint64_t number_ = 0;
  std::optional<qor_cbor::CborError> cbor_;
  std::string detail_;
};

std::ostream& operator<<(std::ostream& os, const FrameError& e);

// A failed read or write: a stream the peer reset or asked to stop is
// peer_stopped, a lost connection is translated by connection_error, the
// end of this side's endpoint is closed_here, anything else is stream.
FrameError read_error(const qor_quic::Error& e);
FrameError write_error(const qor_quic::Error& e);
// A connection that ended: closed by the peer with an application code is
// peer_closed, closed here is closed_here, anything else (time-out,
// transport error, reset) is stream with the reason's text.
FrameError connection_error(const qor_quic::CloseReason& reason);

}  // namespace qor_net::frame
