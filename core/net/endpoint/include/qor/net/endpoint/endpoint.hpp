#pragma once
// The node's QUIC endpoint: bound in a free setup (no relay at bind time,
// no address lookup, no port mapping) on a fixed UDP port with a run of
// following ports to fall back on, and the small questions asked of its
// connections: the class of path in use, the direct address of the
// selected path, the addresses worth announcing, and a log of path changes.
//
// Log lines go to the target "qor_net::endpoint".

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qor/async/asio.hpp"
#include "qor/clock/clock.hpp"
#include "qor/crypto/device.hpp"
#include "qor/net/addrbook/socket_addr.hpp"
#include "qor/net/codes/alpn.hpp"
#include "qor/net/codes/path_class.hpp"
#include "qor/net/error/net_error.hpp"
#include "qor/quic/connection.hpp"
#include "qor/quic/endpoint.hpp"
#include "qor/record/formats/ids.hpp"

namespace qor_net::endpoint {

using error::NetError;

inline constexpr std::uint16_t kDefaultPort = 47801;
inline constexpr std::uint16_t kDefaultTries = 20;
// The most addresses told to peers.
inline constexpr std::size_t kMaxAnnounced = 16;

struct BindSettings {
  std::array<std::uint8_t, 4> ipv4{};  // 0.0.0.0: every interface
  std::uint16_t port = kDefaultPort;   // 0: the system picks one, one try
  std::uint16_t tries = kDefaultTries;
  bool ipv6 = true;  // an IPv6 socket on the same port too
  // Anchors a relay's certificate may chain to beside the system's store.
  std::optional<std::filesystem::path> relay_anchors;
  // False: relays put on the endpoint get no link (tests of the status).
  bool relay_links = true;
};

// The transport of an accepting endpoint, or of one that only dials (one
// bidirectional stream and none the other way, a larger window per stream
// and a smaller one in all).
qor_quic::TransportConfig transport_config_with(bool accept, bool segmentation_offload);

// The endpoint's settings before any address is set: the device's key, the
// protocols, the transport with segmentation offload on.
qor_quic::EndpointConfig free_builder(const qor_crypto::device::DeviceKeys& keys, bool accept,
                                      std::vector<std::string> alpns, qor_clock::SharedClock clock);

// Logs the refusal of a bind address (WARN) and gives the Bind error with
// the error's chain text.
NetError bind_failed(const qor_quic::SocketAddr& address, const qor_quic::Error& e);

// Tries `port`, `port` + 1 ... (`tries` + 1 ports, held at 65535) until one
// binds; port 0 is tried once. The Bind error carries the last failure.
qor_async::asio::awaitable<std::expected<qor_quic::Endpoint, NetError>> bind(
    std::vector<std::string> alpns, const qor_crypto::device::DeviceKeys& keys,
    const BindSettings& settings, bool accept, qor_clock::SharedClock clock);

// What the endpoint accepts: nothing when it does not accept; else pair,
// record and drop, then the handlers' protocols in their order.
std::vector<std::string> accepted_alpns(bool accept, std::span<const codes::Alpn> handler_alpns);

// The endpoint's own addresses, then its bound sockets, that a peer may
// dial; each once, at most 16.
std::vector<addrbook::SocketAddr> announce_addrs(const qor_quic::Endpoint& endpoint);

// The direct address of the selected path; none when no path is selected
// or the selected one is relayed.
std::optional<addrbook::SocketAddr> selected_addr(const qor_quic::Connection& connection);
std::optional<addrbook::SocketAddr> selected_addr(const qor_quic::PathList& paths);

// Relayed when the selected path is relayed, or, with none selected, when
// there are paths and all are relayed; direct otherwise.
codes::PathClass live_path(const qor_quic::Connection& connection);
codes::PathClass live_path(const qor_quic::PathList& paths);

// Starts a detached task on `ex` logging the connection's path events
// until they end (the task does not keep the connection).
void log_path_changes(const qor_async::asio::any_io_executor& ex,
                      const qor_quic::Connection& connection, const qor_record::ids::DeviceId& peer,
                      codes::Alpn alpn);

// The address book's form of a socket address and back.
addrbook::SocketAddr to_book(const qor_quic::SocketAddr& a);
qor_quic::SocketAddr to_quic(const addrbook::SocketAddr& a);

}  // namespace qor_net::endpoint
