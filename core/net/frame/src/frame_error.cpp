/*
 * Builds the frame errors that carry more than a number, gives every kind its name, text and wire
 * code, and translates failures of the QUIC layer. The switches over the kind have no default, so
 * a compiler can warn when a new kind lacks a case; the returns after them serve only a value
 * outside the enum. Read and write failures share one table, which passes a lost connection on to
 * connection_error when its reason is known.
 */
#include "qor/net/frame/frame_error.hpp"

#include <ostream>

#include <fmt/format.h>

namespace qor_net::frame {

using codes::ErrorCode;

// The constructor sets only kind and number, so the decoder's error is added afterwards.
FrameError FrameError::cbor(qor_cbor::CborError error) {
  FrameError e(Kind::cbor);
  e.cbor_ = error;
  return e;
}

FrameError FrameError::stream(std::string text) {
  FrameError e(Kind::stream);
  e.detail_ = std::move(text);
  return e;
}

std::string_view FrameError::code() const {
  switch (kind_) {
    case Kind::truncated: return "truncated";
    case Kind::empty: return "empty";
    case Kind::too_long: return "too_long";
    case Kind::cbor: return "cbor";
    case Kind::not_map: return "not_map";
    case Kind::peer_closed: return "peer_closed";
    case Kind::peer_stopped: return "peer_stopped";
    case Kind::closed_here: return "closed_here";
    case Kind::stream: return "stream";
  }
  return "stream";
}

std::string FrameError::message() const {
  switch (kind_) {
    case Kind::truncated: return "the stream ended inside a frame";
    case Kind::empty: return "a frame of length 0";
    case Kind::too_long: return fmt::format("a frame of {} bytes, over the limit", number_);
    // Only cbor() fills the optional, so it is tested before it is dereferenced.
    case Kind::cbor: return cbor_ ? cbor_->message() : std::string();
    case Kind::not_map: return "a message that is not a CBOR map";
    case Kind::peer_closed:
      return fmt::format("the peer closed the connection: {}",
                         ErrorCode::from_code(number_).text());
    case Kind::peer_stopped:
      return fmt::format("the peer stopped the stream: {}", ErrorCode::from_code(number_).text());
    case Kind::closed_here: return "the connection was closed here";
    case Kind::stream: return fmt::format("stream: {}", detail_);
  }
  return "stream";
}

// The peer's own codes pass through, so peer_stopped(5) gives not_ready, while a stream failure is
// reported as timeout whatever its cause.
ErrorCode FrameError::error_code() const {
  switch (kind_) {
    case Kind::truncated:
    case Kind::empty:
    case Kind::cbor:
    case Kind::not_map: return ErrorCode::malformed;
    case Kind::too_long: return ErrorCode::limit_exceeded;
    case Kind::peer_closed:
    case Kind::peer_stopped: return ErrorCode::from_code(number_);
    case Kind::closed_here: return ErrorCode::cancelled;
    case Kind::stream: return ErrorCode::timeout;
  }
  return ErrorCode::timeout;
}

std::ostream& operator<<(std::ostream& os, const FrameError& e) { return os << e.message(); }

namespace {

FrameError quic_error(const qor_quic::Error& e) {
  using qor_quic::ErrorKind;
  switch (e.kind()) {
    case ErrorKind::stream_reset:
    // Without an application code, 0 stands in for it.
    case ErrorKind::stream_stopped: return FrameError::peer_stopped(e.app_code().value_or(0));
    case ErrorKind::connection_lost:
      // The reason tells a close by the peer from one on this side; without it only the error's
      // text remains.
      if (e.close_reason()) return connection_error(*e.close_reason());
      return FrameError::stream(e.message());
    case ErrorKind::endpoint_closed:
      // Our own endpoint went away under the connection.
      return FrameError::closed_here();
    default: return FrameError::stream(e.message());
  }
}

}  // namespace

// Each direction sees only its own stream code (a reset when reading, a stop
// when writing), so the two share one table.
FrameError read_error(const qor_quic::Error& e) { return quic_error(e); }
FrameError write_error(const qor_quic::Error& e) { return quic_error(e); }

FrameError connection_error(const qor_quic::CloseReason& reason) {
  switch (reason.kind) {
    case qor_quic::CloseKind::peer_application: return FrameError::peer_closed(reason.code);
    case qor_quic::CloseKind::closed_here: return FrameError::closed_here();
    // Only the text is kept here, not the reason's kind or code as values.
    default: return FrameError::stream(reason.text());
  }
}

}  // namespace qor_net::frame
