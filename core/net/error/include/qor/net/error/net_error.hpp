#pragma once
// The error of the networking library. Every NetError stands for the wire
// error code that is told to the peer (in an Error message) or used as the
// close code when it ends a conversation.
//
// An error may carry the failures under it (an OS error under a bind
// failure, for example) as sources, for error_chain_text (chain.hpp).

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/net/codes/abort_reason.hpp"
#include "qor/net/codes/error_code.hpp"
#include "qor/net/error/chain.hpp"
#include "qor/net/frame/frame_error.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/net/msg/msg_error.hpp"

namespace qor_net::error {

class NetError {
 public:
  enum class Kind : std::uint8_t {
    bind,             // the endpoint could not be bound; see detail()
    no_address,       // no address is known for the device
    connect,          // no connection came about; see detail()
    no_answer,        // the peer did not answer in time; detail() names what was awaited
    frame,            // a frame could not be written or read; see frame_error()
    msg,              // a message could not be decoded; see msg_error()
    unexpected,       // a message that does not belong here; see detail()
    refused,          // the peer sent an Error; see refusal()
    refused_here,     // this side refused the peer; see wire_code()
    peer_closed,      // the peer closed the connection; see wire_code()
    record_failed,    // the family record failed; see detail()
    pairing_aborted,  // a pairing ended early; see abort_reason()
    shut_down,        // the node is shut down
    mdns,             // mDNS advertising failed; see detail()
  };

  static NetError bind(std::string text);
  static NetError no_address();
  static NetError connect(std::string text);
  static NetError no_answer(std::string what);
  // A peer's close becomes peer_closed with its code; every other frame
  // error is carried as it is.
  static NetError from(frame::FrameError e);
  static NetError from(msg::MsgError e);
  static NetError unexpected(std::string text);
  static NetError refused(msg::ErrorMsg peer);
  static NetError refused_here(codes::ErrorCode code);
  static NetError peer_closed(codes::ErrorCode code);
  static NetError record_failed(std::string text);
  static NetError pairing_aborted(codes::AbortReason reason);
  static NetError shut_down();
  static NetError mdns(std::string text);

  // Adds a failure under this one (the innermost last).
  NetError with_source(ErrorLink source) &&;
  const std::vector<ErrorLink>& sources() const { return sources_; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const std::optional<frame::FrameError>& frame_error() const { return frame_; }
  const std::optional<msg::MsgError>& msg_error() const { return msg_; }
  const std::optional<msg::ErrorMsg>& refusal() const { return refusal_; }
  // The code carried by refused_here and peer_closed.
  codes::ErrorCode wire_code() const { return code_; }
  codes::AbortReason abort_reason() const { return reason_; }

  // "bind", "no_address", "connect", "no_answer", "frame", "msg",
  // "unexpected", "refused", "refused_here", "peer_closed",
  // "record_failed", "pairing_aborted", "shut_down", "mdns".
  std::string_view code() const;
  // E.g. "the peer refused: not_member (10)", "invalid message: key 3 is
  // above its limit".
  std::string message() const;
  // The wire error code this error stands for.
  codes::ErrorCode error_code() const;

  bool operator==(const NetError&) const = default;

 private:
  static NetError coded(Kind k, codes::ErrorCode code);
  explicit NetError(Kind k, std::string detail = {}) : kind_(k), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
  std::optional<frame::FrameError> frame_;
  std::optional<msg::MsgError> msg_;
  std::optional<msg::ErrorMsg> refusal_;
  codes::ErrorCode code_ = codes::ErrorCode::from_code(0);
  codes::AbortReason reason_ = codes::AbortReason::from_code(0);
  std::vector<ErrorLink> sources_;
};

std::ostream& operator<<(std::ostream& os, const NetError& e);

// The error's text with its sources (see chain.hpp).
std::string error_chain_text(const NetError& e);

}  // namespace qor_net::error
