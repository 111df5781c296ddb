#pragma once
// A QUIC endpoint: one or two UDP sockets (IPv4 required, IPv6 optional on
// the same port), the device's Ed25519 identity and the protocols (ALPN) it
// accepts. It dials other devices and takes incoming connections.
//
// Everything an endpoint makes runs on a strand of the executor it was bound
// with; callers may be on any thread. Timestamps come from the configured
// clock, so a test clock drives idle time-outs and keep-alives.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "qor/async/watch.hpp"
#include "qor/clock/clock.hpp"
#include "qor/quic/connection.hpp"
#include "qor/quic/error.hpp"
#include "qor/quic/relay.hpp"
#include "qor/quic/types.hpp"

namespace qor_quic {

namespace detail {
class EndpointCore;
struct EndpointAccess;
}  // namespace detail

struct EndpointConfig {
  SecretKey secret_key{};
  // Protocols accepted from diallers; empty accepts none.
  std::vector<std::string> alpns;
  TransportConfig transport;
  // Required; must be an IPv4 address. Port 0 lets the system pick one.
  SocketAddr ipv4;
  // Optional; must be an IPv6 address. Port 0 takes the IPv4 socket's port.
  // A failure to bind it leaves the endpoint on IPv4 alone.
  std::optional<SocketAddr> ipv6;
  qor_clock::SharedClock clock;
  // A PEM file of anchors a relay's certificate may also chain to, beside
  // the system's store (a relay with a certificate of its own making).
  std::optional<std::filesystem::path> relay_anchors;
  // False: a relay put on the endpoint gets no link, and its status is what
  // `Endpoint::set_relay_status` makes it (tests of callers).
  bool relay_links = true;
};

struct Accepted;

// A connection a peer started. Drop it to abandon the handshake; the layer
// then ends that connection.
class Incoming {
 public:
  Incoming(Incoming&&) noexcept;
  Incoming& operator=(Incoming&&) noexcept;
  ~Incoming();

  SocketAddr remote() const;
  // Finishes the handshake: the connection, its protocol and the peer's key.
  Task<std::expected<Accepted, Error>> handshake();

 private:
  friend class Endpoint;
  explicit Incoming(std::shared_ptr<detail::ConnOwner> owner);
  std::shared_ptr<detail::ConnOwner> owner_;
};

struct Accepted {
  Connection connection;
  std::string alpn;
  DeviceId peer;
};

class Endpoint {
 public:
  static std::expected<Endpoint, Error> bind(boost::asio::any_io_executor ex,
                                             EndpointConfig config);

  DeviceId id() const;
  // The sockets' bound addresses, IPv4 first.
  std::vector<SocketAddr> local_addrs() const;
  // The endpoint's own IP addresses with its ports: the bound addresses, and
  // for a socket bound to "any", the addresses of the machine's interfaces.
  std::vector<SocketAddr> known_addrs() const;
  bool is_closed() const;

  // The next incoming connection; no value once the endpoint is closed.
  Task<std::optional<Incoming>> accept();
  // Dials a device over the given addresses (tried in order, overlapping,
  // within one attempt) offering one protocol. Cancellable.
  Task<std::expected<Connection, Error>> connect(DeviceId peer, std::vector<SocketAddr> addrs,
                                                 std::string alpn);
  // As above, with a relay the device may also be reached through: a
  // relayed attempt joins the race a second after it began, or at once when
  // no address is left to try. The relay must be one this endpoint has a
  // link to; it answering that the device is not there fails that attempt
  // at once.
  Task<std::expected<Connection, Error>> connect(DeviceId peer, std::vector<SocketAddr> addrs,
                                                 std::string alpn, std::optional<RelayUrl> relay);

  // The relays this endpoint keeps a link to (its home relays): the link is
  // tried again and again while the relay is on, and through it peers reach
  // this device. Putting one on twice, or taking off one it does not have,
  // changes nothing.
  void insert_relay(const RelayUrl& url);
  void remove_relay(const RelayUrl& url);
  std::vector<RelayUrl> relays() const;
  // The link to each relay, in the order they were put on.
  RelayStatusList relay_status() const;
  qor_async::watch::Receiver<RelayStatusList> watch_relays() const;
  // Sets the status of a relay that is on the endpoint; false for any other.
  // For endpoints whose relays get no link (`EndpointConfig::relay_links`):
  // tests of callers drive the status this way.
  bool set_relay_status(RelayStatus status);
  // Ends every connection (closed here, code 0) and stops accepting; the
  // work is done on the endpoint's strand soon after.
  void close();
  // As `close`, and returns once it is done.
  Task<void> close_and_wait();

 private:
  friend struct detail::EndpointAccess;
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core);
  std::shared_ptr<detail::EndpointCore> core_;
  // Closes the endpoint when the last handle goes.
  std::shared_ptr<void> closer_;
};

}  // namespace qor_quic
