#pragma once
// Plain values of the QUIC connection layer: keys, settings, statistics and
// paths.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "qor/record/formats/ids.hpp"

namespace qor_quic {

using SocketAddr = boost::asio::ip::udp::endpoint;

// A device's identity: its 32-byte Ed25519 public key, the same identifier
// the family record names devices by.
using DeviceId = qor_record::ids::DeviceId;
// The 32-byte Ed25519 secret seed the identity is derived from.
using SecretKey = std::array<std::uint8_t, 32>;

// The public key of a secret seed.
DeviceId public_key_of(const SecretKey& secret);
// Whether the bytes are a usable Ed25519 public key (a point of the
// prime-order group, not of small order).
bool is_valid_device_id(const DeviceId& id);

struct TransportConfig {
  std::chrono::milliseconds idle_timeout{60'000};
  // Zero turns keep-alives off.
  std::chrono::milliseconds keep_alive{5'000};
  // How many streams the peer may have open at once.
  std::uint64_t peer_bidi_streams = 64;
  std::uint64_t peer_uni_streams = 8;
  // Receive windows: of one stream, and of the whole connection.
  std::uint64_t stream_receive_window = 1u << 20;
  std::uint64_t receive_window = 16u << 20;
  // Hand the kernel many equal datagrams in one send where it can split them.
  bool segmentation_offload = true;
  // The datagram size on a path to a loopback address, used from the first
  // packet without probing (bounded by the loopback device's MTU): each
  // packet costs a header, an encryption call and acknowledgement
  // bookkeeping, so large ones move the same bytes for far less work. Zero
  // starts such paths, like any whose route carries more than an Ethernet
  // frame, at 1,200 bytes and grows their datagrams to the largest size a
  // probe shows to pass. Only for peers known to run on this computer: a
  // relay or port forwarder listening on a loopback address may pass
  // datagrams on to a network that cannot carry them.
  std::size_t loopback_udp_payload = 0;
};

struct PathStats {
  std::uint64_t bytes_sent = 0;
  std::uint64_t bytes_received = 0;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
};

struct ConnectionStats {
  std::uint64_t bytes_sent = 0;  // UDP payload bytes
  std::uint64_t bytes_received = 0;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t datagrams_received = 0;
  // Packets carrying stream data that were declared lost.
  std::uint64_t lost_packets = 0;
  std::chrono::nanoseconds smoothed_rtt{0};
  // Per path the connection has used, by path id, oldest first: a path
  // it moved off keeps its figures. The totals above are their sums.
  std::vector<std::pair<std::uint32_t, PathStats>> paths;
};

// The far end of a path through a relay server: the relay's URL (its text
// form). The peer is the connection's.
struct RelayAddr {
  std::string url;
  friend bool operator==(const RelayAddr&, const RelayAddr&) = default;
};
using RemoteAddr = std::variant<SocketAddr, RelayAddr>;

struct PathInfo {
  std::uint32_t id = 0;
  RemoteAddr remote;
  SocketAddr local;
  PathStats stats;
  bool is_relay() const { return std::holds_alternative<RelayAddr>(remote); }
};

struct PathList {
  std::vector<PathInfo> paths;
  std::optional<std::uint32_t> selected;
};

enum class PathEventKind : std::uint8_t { opened, closed, selected, missed };

struct PathEvent {
  PathEventKind kind = PathEventKind::opened;
  // opened, closed, selected: the path (for closed, with its final stats).
  PathInfo path;
  // missed: how many events the subscriber lost because it fell behind.
  std::uint64_t missed = 0;
};

std::string to_string(const RemoteAddr& addr);
std::string to_string(const SocketAddr& addr);

}  // namespace qor_quic
