/*
 * Builds each NetError through a named factory and answers questions about it by switching on its
 * kind. A factory fills only the fields its kind uses and the rest keep their defaults, so
 * message() and error_code() must read the field that matches the kind. Sources play no part in
 * those two answers; error_chain_text brings them in behind the error's own message. A new kind
 * needs a case in code(), message() and error_code(), or it gets the value after each switch.
 */
#include "qor/net/error/net_error.hpp"

#include <ostream>

#include <fmt/format.h>

namespace qor_net::error {

using codes::ErrorCode;

// Serves the three kinds that carry a wire code. For the other kinds code_ stays the code made
// from 0, so wire_code() says nothing about them.
NetError NetError::coded(Kind k, ErrorCode code) {
  NetError e(k);
  e.code_ = code;
  return e;
}

NetError NetError::bind(std::string text) { return NetError(Kind::bind, std::move(text)); }

NetError NetError::no_address() { return NetError(Kind::no_address); }

NetError NetError::connect(std::string text) { return NetError(Kind::connect, std::move(text)); }

NetError NetError::no_answer(std::string what) {
  return NetError(Kind::no_answer, std::move(what));
}

NetError NetError::from(frame::FrameError f) {
  // The close code is taken over as the wire code, so 12 becomes device_removed. This must come
  // before the error is stored, or a close would end up as an ordinary frame error.
  if (f.kind() == frame::FrameError::Kind::peer_closed) {
    return peer_closed(ErrorCode::from_code(f.app_code()));
  }
  NetError e(Kind::frame);
  e.frame_ = std::move(f);
  return e;
}

NetError NetError::from(msg::MsgError m) {
  NetError e(Kind::msg);
  e.msg_ = m;
  return e;
}

NetError NetError::unexpected(std::string text) {
  return NetError(Kind::unexpected, std::move(text));
}

NetError NetError::refused(msg::ErrorMsg peer) {
  // The code is copied out before peer is moved on the next line; the other order would read a
  // moved-from object.
  NetError e = coded(Kind::refused, peer.code);
  e.refusal_ = std::move(peer);
  return e;
}

NetError NetError::refused_here(ErrorCode code) { return coded(Kind::refused_here, code); }

NetError NetError::peer_closed(ErrorCode code) { return coded(Kind::peer_closed, code); }

NetError NetError::record_failed(std::string text) {
  return NetError(Kind::record_failed, std::move(text));
}

NetError NetError::pairing_aborted(codes::AbortReason reason) {
  NetError e(Kind::pairing_aborted);
  e.reason_ = reason;
  return e;
}

NetError NetError::shut_down() { return NetError(Kind::shut_down); }

NetError NetError::mdns(std::string text) { return NetError(Kind::mdns, std::move(text)); }

// Works on a temporary or a moved error and hands the whole error on, so calls can be chained:
// with_source(a).with_source(b) lists a before b.
NetError NetError::with_source(ErrorLink source) && {
  sources_.push_back(std::move(source));
  return std::move(*this);
}

std::string_view NetError::code() const {
  switch (kind_) {
    case Kind::bind: return "bind";
    case Kind::no_address: return "no_address";
    case Kind::connect: return "connect";
    case Kind::no_answer: return "no_answer";
    case Kind::frame: return "frame";
    case Kind::msg: return "msg";
    case Kind::unexpected: return "unexpected";
    case Kind::refused: return "refused";
    case Kind::refused_here: return "refused_here";
    case Kind::peer_closed: return "peer_closed";
    case Kind::record_failed: return "record_failed";
    case Kind::pairing_aborted: return "pairing_aborted";
    case Kind::shut_down: return "shut_down";
    case Kind::mdns: return "mdns";
  }
  return "internal";
}

std::string NetError::message() const {
  switch (kind_) {
    case Kind::bind: return fmt::format("could not bind the endpoint: {}", detail_);
    case Kind::no_address: return "no address is known for this device";
    case Kind::connect: return fmt::format("could not connect: {}", detail_);
    case Kind::no_answer: return fmt::format("no answer in time: {}", detail_);
    case Kind::frame: return frame_ ? frame_->message() : std::string();
    case Kind::msg:
      return fmt::format("invalid message: {}", msg_ ? msg_->message() : std::string());
    case Kind::unexpected: return fmt::format("unexpected message: {}", detail_);
    // Only the code is shown; the peer's own words stay in refusal().
    case Kind::refused: return fmt::format("the peer refused: {}", code_.text());
    case Kind::refused_here: return fmt::format("the peer was refused here: {}", code_.text());
    case Kind::peer_closed: return fmt::format("the peer closed the connection: {}", code_.text());
    case Kind::record_failed: return fmt::format("family record: {}", detail_);
    case Kind::pairing_aborted: return fmt::format("pairing ended: {}", reason_.text());
    case Kind::shut_down: return "the node is shut down";
    case Kind::mdns: return fmt::format("mDNS advertising: {}", detail_);
  }
  return {};
}

ErrorCode NetError::error_code() const {
  switch (kind_) {
    case Kind::bind:
    case Kind::record_failed:
    case Kind::mdns: return ErrorCode::internal;
    // The peer is told the same for these three; only kind() or code() tells them apart.
    case Kind::no_address:
    case Kind::connect:
    case Kind::no_answer: return ErrorCode::timeout;
    case Kind::frame: return frame_ ? frame_->error_code() : ErrorCode::malformed;
    case Kind::msg:
      // unknown_type(21) gives unknown_message, above_limit(3) gives malformed, and so would an
      // empty msg_.
      return msg_ && msg_->kind() == msg::MsgError::Kind::unknown_type ? ErrorCode::unknown_message
                                                                       : ErrorCode::malformed;
    case Kind::unexpected: return ErrorCode::malformed;
    case Kind::refused:
    case Kind::refused_here:
    case Kind::peer_closed: return code_;
    case Kind::pairing_aborted:
    case Kind::shut_down: return ErrorCode::cancelled;
  }
  return ErrorCode::internal;
}

std::ostream& operator<<(std::ostream& os, const NetError& e) { return os << e.message(); }

std::string error_chain_text(const NetError& e) {
  std::vector<ErrorLink> chain;
  chain.reserve(e.sources().size() + 1);
  // The error's own link has no OS error, so the bracketed kinds can only come from its sources.
  chain.push_back(ErrorLink{e.message(), std::nullopt});
  chain.insert(chain.end(), e.sources().begin(), e.sources().end());
  // The vector converts to a span, which selects the overload in chain.cpp and not this function
  // again.
  return error_chain_text(chain);
}

}  // namespace qor_net::error
