#pragma once
// Ways into an endpoint for tests and fuzzers: a TLS identity made elsewhere
// (keys a device secret cannot produce), and datagrams fed straight into the
// receive path.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qor/quic/endpoint.hpp"
#include "quic_conn.hpp"

namespace qor_quic::detail {

struct EndpointAccess {
  static std::expected<Endpoint, Error> bind(boost::asio::any_io_executor ex, EndpointConfig config,
                                             std::shared_ptr<TlsIdentity> tls);
  // As if the datagrams had arrived on the first socket from `from`, one
  // after the other; replies go out through the socket. Call it on the
  // thread that runs the endpoint's executor, between its handlers.
  static void feed(Endpoint& endpoint, const SocketAddr& from,
                   std::span<const std::vector<std::uint8_t>> datagrams);
  // Loses every received datagram for which `lose` answers true, as a lossy
  // network would, before anything looks at it. Set it before traffic
  // starts; it runs on the endpoint's executor.
  static void set_receive_loss(Endpoint& endpoint, std::function<bool()> lose);
  // The same with each datagram's size at hand: a path that carries
  // datagrams up to some size only.
  static void set_receive_loss_by_size(Endpoint& endpoint, std::function<bool(std::size_t)> lose);
  // Whether the connection has ended its datagram size probes on its
  // current path: a probe passed, or every size failed, or it never probed.
  // Call it on the thread that runs the endpoint's executor.
  static bool probing_settled(const Connection& connection);
  // Loses every batch of outgoing datagrams for which `lose` answers true,
  // after the QUIC machine counted them sent: a peer that falls silent
  // without closing. Set it before traffic starts; it runs on the
  // endpoint's executor.
  static void set_send_loss(Endpoint& endpoint, std::function<bool()> lose);
  // When a relayed dialler first tries its peer's addresses, and how often
  // after that (tests: seconds, not half a minute). Set before connecting.
  static void set_relay_probe_times(Endpoint& endpoint, std::chrono::milliseconds first,
                                    std::chrono::milliseconds every);
};

}  // namespace qor_quic::detail
