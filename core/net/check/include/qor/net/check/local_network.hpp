#pragma once
// Whether this program may reach devices on the local network, asked by
// sending one empty datagram to the mDNS group. Linux has no per-program
// local-network permission: a sent datagram says "granted", anything else
// "unknown"; "denied" is never the answer here.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace qor_net::check::local_network {

inline constexpr std::string_view kGranted = "granted";
inline constexpr std::string_view kUnknown = "unknown";

// Sends the probe; an empty error code when the datagram went out.
using Send = std::function<std::error_code()>;

// One empty UDP datagram from 0.0.0.0:0 to 224.0.0.251:5353, through a
// socket opened and closed for it.
std::error_code send_probe();

// The first private IPv4 address (10/8, 172.16/12, 192.168/16) among
// `addresses`, socket addresses in text form; others and unparsable ones are
// skipped. It stands for the home network the node serves.
std::optional<std::array<std::uint8_t, 4>> first_private_v4(std::span<const std::string> addresses);

// The first private IPv4 address among `addresses` (socket addresses in
// text form; others and unparsable ones are skipped) makes the probe run
// once through `send`. Without one nothing is sent and the answer is
// "unknown". Blocks while the probe is sent; never fails.
std::string permission(std::span<const std::string> addresses, const Send& send = send_probe);

}  // namespace qor_net::check::local_network
