#pragma once
// Whether firewalld lets a UDP port in, asked over the system bus. Only
// firewalld's query methods are called: they need no administrator rights,
// and nothing is changed. Blocking: each bus call has its own time limit.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qor_firewalld {

struct Config {
  // The bus address firewalld is asked on.
  std::string bus;
  // The longest one bus call may take, in milliseconds.
  int call_timeout_ms = 5000;

  // The system bus: DBUS_SYSTEM_BUS_ADDRESS or the well-known socket.
  static Config system();
};

struct Verdict {
  // The zone that was asked.
  std::string zone;
  // The zone lets the port in: its target accepts everything, or one of its
  // ports or port ranges, its protocols or its services' ports hold it.
  bool open = false;
};

// Asks firewalld about UDP `port` in the active zone that holds `interface`,
// or in the default zone when no interface is given or no active zone holds
// it. An error (with its reason) when the bus cannot be reached, firewalld
// has no owner on it, or a call fails or runs over its time limit: then the
// firewall cannot be read, which says nothing about whether it blocks.
std::expected<Verdict, std::string> udp_port(const Config& config, std::uint16_t port,
                                             const std::optional<std::string>& interface);

// Whether a firewalld port text ("47801", or a range "47000-48000") holds
// `port`. Text of any other form holds nothing.
bool port_text_holds(std::string_view text, std::uint16_t port);

}  // namespace qor_firewalld
