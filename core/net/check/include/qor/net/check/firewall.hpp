#pragma once
// Whether this computer's firewall lets the node's UDP port in. On Linux
// only firewalld can be asked without administrator rights (nftables,
// iptables and ufw cannot): it is asked over the system bus about the zone
// that serves the node's home-network address. Anything else leaves the
// firewall unreadable, which is not the same as having none.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qor_net::check::firewall {

// The answer's `kind` when firewalld was read, and when no firewall could be.
inline constexpr std::string_view kFirewalld = "firewalld";
inline constexpr std::string_view kUnreadable = "unreadable";

struct Reading {
  // The zone that was asked.
  std::string zone;
  // Whether it lets the port in.
  bool open = false;
};

// Asks about UDP `port`; `addresses` are the node's announced socket
// addresses in text form. None when the firewall cannot be read. Blocks.
using Ask = std::function<std::optional<Reading>(std::uint16_t port,
                                                 std::span<const std::string> addresses)>;

// firewalld on the system bus, about the active zone of the interface that
// carries the first private IPv4 address among `addresses`, else the
// default zone; each bus call limited to 5 seconds.
std::optional<Reading> ask_firewalld(std::uint16_t port, std::span<const std::string> addresses);

// The name of the interface that carries the first private IPv4 address
// among `addresses`; none when there is no such address or no interface
// holds it.
std::optional<std::string> interface_of(std::span<const std::string> addresses);

}  // namespace qor_net::check::firewall
