#pragma once
// The pairing conversation's messages on its one stream: sending one,
// receiving the next within a time limit (a message, the peer's end, a
// time-out, or something that is no pairing message), and ending a pairing
// from either side with a reason. Pairing runs without a session: no Hello,
// no Welcome, only pairing messages.
//
// Log lines go to the target "qor_net::pairing".

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>

#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"
#include "qor/net/codes/abort_reason.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/net/msg/pair.hpp"
#include "qor/net/pairing/registry.hpp"
#include "qor/net/session/reader.hpp"
#include "qor/quic/connection.hpp"
#include "qor/quic/stream.hpp"

namespace qor_net::pairing {

// What one receive gave.
struct PairRecv {
  enum class Kind : std::uint8_t {
    message,    // the next frame was a pairing message
    closed,     // the peer ended its stream or the connection went
    timed_out,  // nothing came within the limit
    bad,        // a frame that is broken or no pairing message
  };
  Kind kind = Kind::closed;
  std::optional<msg::PairMsg> msg;

  static PairRecv of(msg::PairMsg m) { return PairRecv{Kind::message, std::move(m)}; }
  static PairRecv closed() { return PairRecv{Kind::closed, std::nullopt}; }
  static PairRecv timed_out() { return PairRecv{Kind::timed_out, std::nullopt}; }
  static PairRecv bad() { return PairRecv{Kind::bad, std::nullopt}; }
};

// One message as one frame; a peer's close is peer_closed, any other
// failure a frame error.
qor_async::asio::awaitable<std::expected<void, error::NetError>> send_pair(
    qor_quic::SendStream& send, const msg::PairMsg& message);

// The next item of the reader's queue, judged: a frame that does not decode
// as a pairing message is logged ("pairing message refused") and is bad. A
// limit too large to add to now is no limit.
qor_async::asio::awaitable<PairRecv> recv_pair(session::FrameRx& rx, std::chrono::nanoseconds limit,
                                               qor_clock::SharedClock clock);
// The same judgement for an item already taken from the queue (none: the
// queue ended).
PairRecv judge(std::optional<std::expected<qor_cbor::Map, frame::FrameError>> item);

// The Photo home ends the pairing: PairAbort with the reason (a failure to
// send it is ignored), the stream finished, at most 2 s for the peer to take
// it, the connection closed with code 0; logged "pairing aborted here".
qor_async::asio::awaitable<void> abort(qor_quic::Connection conn, qor_quic::SendStream send,
                                       AbortReason reason, qor_clock::SharedClock clock);
// The joining side's end: the same without the log line, giving the error
// the join ends with ("pairing ended: {reason}").
qor_async::asio::awaitable<JoinError> phone_abort(qor_quic::Connection conn,
                                                  qor_quic::SendStream send, AbortReason reason,
                                                  qor_clock::SharedClock clock);

}  // namespace qor_net::pairing
