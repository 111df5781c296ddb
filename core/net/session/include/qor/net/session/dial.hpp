#pragma once
// The dialling side of a session: one connect offering every address the
// book knows for the device and the relay in use, the Hello, the answer
// within 10 s, and the accepting device checked against this node's record.
//
// Log lines go to the target "qor_net::session".
#include <chrono>
#include <expected>
#include <optional>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/net/addrbook/socket_addr.hpp"
#include "qor/net/node/ctx.hpp"
#include "qor/net/session/session.hpp"
#include "qor/quic/connection.hpp"
#include "qor/quic/relay.hpp"

namespace qor_net::session {

// How long the dialler waits for the Welcome after its Hello.
inline constexpr std::chrono::seconds kWelcomeWait{10};

// One connect within the dial time, every candidate and the relay offered
// at once.
qor_async::asio::awaitable<std::expected<qor_quic::Connection, NetError>> connect_via(
    const node::NodeCtx& ctx, std::vector<addrbook::SocketAddr> candidates,
    std::optional<qor_quic::RelayUrl> relay, DeviceId peer, codes::Alpn alpn);
// The same on an endpoint and clock of the caller's (a joining device has
// no node yet).
qor_async::asio::awaitable<std::expected<qor_quic::Connection, NetError>> connect_via(
    qor_quic::Endpoint endpoint, qor_clock::SharedClock clock,
    std::vector<addrbook::SocketAddr> candidates, std::optional<qor_quic::RelayUrl> relay,
    DeviceId peer, codes::Alpn alpn);

// The Hello this node sends on `alpn`.
msg::Hello dial_hello(const node::NodeCtx& ctx, const Local& local, std::uint64_t now_ms);

// Opens a session to the device; never retries.
qor_async::asio::awaitable<std::expected<Session, NetError>> dial(node::NodeCtx& ctx, DeviceId peer,
                                                                  codes::Alpn alpn);

}  // namespace qor_net::session
