/*
 * Parses and prints the socket addresses carried in links, decides which of them are usable and
 * ranks them. An IPv4 address sits in the first four bytes of the ip field, and an IPv4-mapped
 * IPv6 address is judged by the IPv4 rules in both the usability test and the ranking. Parsing
 * ends with the usability test, so a parsed address has a nonzero port.
 */
#include "qor/crypto/links/address.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace qor_crypto::qr {

namespace {

bool is_v4_mapped(const SocketAddress& a) {
  static constexpr std::uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return a.family == SocketAddress::Family::v6 && std::memcmp(a.ip.data(), prefix, 12) == 0;
}

// The IPv4 address an address stands for, if any.
std::optional<std::array<std::uint8_t, 4>> ipv4_of(const SocketAddress& a) {
  std::array<std::uint8_t, 4> v4{};
  if (a.family == SocketAddress::Family::v4) {
    std::copy_n(a.ip.begin(), 4, v4.begin());
    return v4;
  }
  if (is_v4_mapped(a)) {
    std::copy_n(a.ip.begin() + 12, 4, v4.begin());
    return v4;
  }
  return std::nullopt;
}

// Signs, spaces and leading zeros are refused, so a port has one spelling: "80" passes and "080"
// does not. Five digits reach at most 99999, which cannot overflow the 32-bit value before the
// range check. A lone "0" passes here and is turned away by usable.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

SocketAddress SocketAddress::v4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  SocketAddress a;
  a.family = Family::v4;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddress SocketAddress::v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port) {
  SocketAddress a;
  a.family = Family::v6;
  a.ip = ip;
  a.port = port;
  return a;
}

std::string SocketAddress::text() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (family == Family::v4) {
    inet_ntop(AF_INET, ip.data(), buffer, sizeof buffer);
    return fmt::format("{}:{}", buffer, port);
  }
  inet_ntop(AF_INET6, ip.data(), buffer, sizeof buffer);
  // The brackets keep the port's colon apart from the colons of the address, and parse_address
  // expects them.
  return fmt::format("[{}]:{}", buffer, port);
}

std::optional<SocketAddress> parse_address(std::string_view text) {
  std::string host;
  std::string_view port_text;
  SocketAddress address;
  if (text.starts_with('[')) {
    // In "[2001:db8::1]:443" the match is at 12, so the host is the 11 characters from 1 and the
    // port starts at 14.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host.assign(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    address.family = SocketAddress::Family::v6;
    if (inet_pton(AF_INET6, host.c_str(), address.ip.data()) != 1) return std::nullopt;
  } else {
    // A bare IPv6 text such as "::1" is cut at its last colon too, and inet_pton then refuses the
    // remaining host as IPv4.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host.assign(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    address.family = SocketAddress::Family::v4;
    if (inet_pton(AF_INET, host.c_str(), address.ip.data()) != 1) return std::nullopt;
  }
  auto port = parse_port(port_text);
  if (!port) return std::nullopt;
  address.port = *port;
  if (!usable(address)) return std::nullopt;
  return address;
}

bool usable(const SocketAddress& a) {
  if (a.port == 0) return false;
  if (auto v4 = ipv4_of(a)) {
    const auto& b = *v4;
    if (b == std::array<std::uint8_t, 4>{0, 0, 0, 0}) return false;
    if (b == std::array<std::uint8_t, 4>{255, 255, 255, 255}) return false;
    if (b[0] == 127) return false;
    if (b[0] == 169 && b[1] == 254) return false;
    // The mask matches first bytes 224 to 239, the multicast range.
    if ((b[0] & 0xf0) == 224) return false;
    return true;
  }
  std::array<std::uint8_t, 16> unspecified{};
  std::array<std::uint8_t, 16> loopback{};
  loopback[15] = 1;
  if (a.ip == unspecified || a.ip == loopback) return false;
  // Link-local is fe80::/10, so only the top two bits of the second byte count: fe80 to febf
  // match, fec0 does not.
  if (a.ip[0] == 0xfe && (a.ip[1] & 0xc0) == 0x80) return false;
  if (a.ip[0] == 0xff) return false;
  return true;
}

int link_rank(const SocketAddress& a) {
  auto v4 = ipv4_of(a);
  if (!v4) return 2;
  const auto& b = *v4;
  // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32 and falls through to
  // rank 1.
  if (b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168)) return 0;
  if (b[0] == 100 && (b[1] & 0xc0) == 64) return 3;
  return 1;
}

}  // namespace qor_crypto::qr
