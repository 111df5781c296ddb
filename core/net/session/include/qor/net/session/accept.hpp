#pragma once
// The accepting side of a session: the dialler's Hello read within its
// time limits, the peer checked against the family record, and a Welcome
// or a refusal sent back. `read_hello` and `welcome_and_open` are the two
// halves that a device being restored uses as well, with its own check in
// between.
//
// Log lines go to the target "qor_net::session".
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/async/oneshot.hpp"
#include "qor/net/msg/common.hpp"
#include "qor/net/node/ctx.hpp"
#include "qor/net/session/session.hpp"
#include "qor/quic/connection.hpp"
#include "qor/quic/stream.hpp"

namespace qor_net::session {

// How long the dialler has to open its control stream, and then to send
// its Hello on it.
inline constexpr std::chrono::seconds kStreamWait{10};
inline constexpr std::chrono::seconds kHelloWait{10};

// A Hello read off a fresh control stream, with the stream's halves and
// the guard that refuses further streams until it is sent or dropped.
struct HelloIn {
  msg::Hello hello;
  qor_quic::SendStream send;
  qor_quic::RecvStream recv;
  StreamGuard guard;
};

qor_async::asio::awaitable<std::expected<HelloIn, NetError>> read_hello(
    qor_quic::Connection conn, qor_clock::SharedClock clock);

// What the Welcome says of this device besides its `Local`.
struct WelcomeSide {
  std::uint64_t clock_ms = 0;      // key 9
  std::vector<std::string> addrs;  // key 7, when not empty
};

// Releases the guard, writes the Welcome and starts the reader.
qor_async::asio::awaitable<std::expected<Session, NetError>> welcome_and_open(
    qor_quic::Connection conn, HelloIn in, const DeviceId& peer, codes::Alpn alpn,
    const Local& local, Admitted admitted, WelcomeSide side, const node::NetConfig& config,
    qor_clock::SharedClock clock);

// The Hello's features that this node offers too, in the Hello's order.
std::vector<std::string> agreed_features(const std::vector<std::string>& offered,
                                         const std::vector<std::string>& ours);

// Reads the Hello, admits the peer or tells it why not, and opens the
// session with its watchers. On failure the connection is closed or left
// for the caller to drop; the control stream never stays open.
qor_async::asio::awaitable<std::expected<Session, NetError>> accept(node::NodeCtx& ctx,
                                                                    qor_quic::Connection conn,
                                                                    DeviceId peer,
                                                                    codes::Alpn alpn);

// The accepting side of a device being restored, which has no record:
// the Hello judged by the root key alone, a Welcome showing its own member
// certificate and an empty record, and a clock far from ours warned about.
// `addrs`: the address texts the Welcome announces.
qor_async::asio::awaitable<std::expected<Session, NetError>> accept_as_newcomer(
    qor_quic::Connection conn, const Newcomer& newcomer, std::vector<std::string> addrs);

}  // namespace qor_net::session
