#pragma once
// What the caller decides about a node before it starts, and what a device
// being restored presents when it dials before its record lists it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "qor/clock/clock.hpp"
#include "qor/net/endpoint/endpoint.hpp"

namespace qor_net::node {

struct NetConfig {
  std::string name;                   // sent to peers in Hello and Welcome
  std::vector<std::string> features;  // feature names offered to peers
  std::array<std::uint8_t, 4> ipv4{};
  std::uint16_t port = endpoint::kDefaultPort;
  std::uint16_t tries = endpoint::kDefaultTries;
  bool ipv6 = true;
  // When set, the Hello this node sends when it dials carries key 17 = true.
  bool config_flag = false;
  // The node serves other devices: its endpoint accepts connections.
  bool announce = true;
  std::uint8_t device_kind = 0;
  // The clock of the endpoint's QUIC timers; none: the node's own. Tests
  // that move the node's clock by hand keep the transport on real time.
  qor_clock::SharedClock transport_clock;
  // Anchors a relay's certificate may chain to beside the system's store.
  std::optional<std::filesystem::path> relay_anchors;
  // False: relays put on the endpoint get no link; tests set their status.
  bool relay_links = true;

  // A computer's configuration with the defaults above.
  static NetConfig computer(std::uint8_t device_kind, std::string name);

  endpoint::BindSettings bind_settings() const {
    return {ipv4, port, tries, ipv6, relay_anchors, relay_links};
  }
};

// A member certificate chain and role code to dial with while the record
// does not list this device yet.
struct DialAs {
  std::vector<std::vector<std::uint8_t>> chain;
  std::uint8_t role = 0;
};

}  // namespace qor_net::node
