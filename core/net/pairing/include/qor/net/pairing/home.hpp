#pragma once
// The Photo home's side of pairing: every connection that arrives on the
// pairing protocol runs here to its end. Its first message decides: a
// PairHello starts an attempt on the open code (the SPAKE2 answer, the
// joining device's description, the four digits shown until the user
// decides, the welcome), a PairResume hands a member its welcome again.
// Only the Photo home pairs; at most 8 connections wait for their first
// message at once, and one start or resume a second counts.
//
// Log lines go to the target "qor_net::pairing".

#include <chrono>
#include <memory>

#include "qor/async/asio.hpp"
#include "qor/net/node/ctx.hpp"
#include "qor/quic/connection.hpp"

namespace qor_net::pairing {

// How long a pairing connection has for its stream, and then for its first
// message on it.
inline constexpr std::chrono::seconds kFirstWait{10};
// How long the joining device has for PairJoin, and later for PairDone.
inline constexpr std::chrono::seconds kStepWait{30};
// How long the code is shown for the user's decision.
inline constexpr std::chrono::seconds kUserWait{300};
// A joining device from which no datagram came for this long while the
// code is shown has gone; the code opens again.
inline constexpr std::chrono::seconds kSilenceWait{12};
inline constexpr std::chrono::seconds kSilenceTick{1};

// Runs one incoming pairing connection to its end; never fails.
qor_async::asio::awaitable<void> handle_connection(std::shared_ptr<node::NodeCtx> ctx,
                                                   qor_quic::Connection conn);

}  // namespace qor_net::pairing
