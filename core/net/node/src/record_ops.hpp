#pragma once
// The node's record exchanges: with one device it dials, with every other
// computer at once, and the accepting side's record acceptor.

#include <chrono>
#include <expected>
#include <memory>

#include "qor/async/asio.hpp"
#include "qor/net/node/ctx.hpp"
#include "qor/net/recordsync/exchange.hpp"
#include "qor/net/session/session.hpp"

namespace qor_net::node {

// How long the accepting side keeps a conversation open without traffic
// with any peer but a computer (whose limit is `kComputerLive`).
inline constexpr std::chrono::seconds kOtherLive{10};

// Dials the device and runs one round; then the live phase in a task of its
// own for a non-zero `live`, unless one this node dialled still runs with
// the device, or the orderly end.
qor_async::asio::awaitable<std::expected<recordsync::RecordSyncReport, error::NetError>>
sync_record(std::shared_ptr<NodeCtx> ctx, DeviceId peer, std::chrono::nanoseconds live);

// An admitted incoming session of the record protocol: one round, then the
// live phase until it ends.
qor_async::asio::awaitable<void> record_acceptor(std::shared_ptr<NodeCtx> ctx,
                                                 session::Session session, DeviceId peer);

}  // namespace qor_net::node
