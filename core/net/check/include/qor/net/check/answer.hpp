#pragma once
// The network answer: one JSON object telling on which port and addresses
// the engine listens, whether its mDNS service is registered, what a
// firewall does with incoming connections and whether the program may use
// the local network. Its keys are written in byte order.
//
// The firewall part says "firewalld" with the zone asked when firewalld
// answered (blocking when that zone keeps the node's UDP port shut),
// "unreadable" when no firewall could be asked, and "none" when nothing
// listens, so that there is no port to ask about.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "qor/net/check/firewall.hpp"
#include "qor/net/check/local_network.hpp"

namespace qor_net::check {

inline constexpr std::string_view kMdnsService = "_qorhome._udp";

// What the running network node tells about itself.
struct Listening {
  // Every announced socket address in its text form ("192.168.1.20:47801",
  // "[fe80::1]:47801").
  std::vector<std::string> addresses;
  // The port of the first bound address; 0 when bound to none.
  std::uint16_t port = 0;
};

// Builds the answer. Without `listening` nothing is checked and no
// datagram is sent; with it, `send` is the local-network probe's sender and
// `ask` the firewall's (asked only for a port other than 0).
// `checked_ms` is capped at the largest signed 64-bit number. Never fails.
nlohmann::json diagnostics(std::uint64_t checked_ms, const std::optional<Listening>& listening,
                           bool mdns_registered,
                           const local_network::Send& send = local_network::send_probe,
                           const firewall::Ask& ask = firewall::ask_firewalld);

}  // namespace qor_net::check
