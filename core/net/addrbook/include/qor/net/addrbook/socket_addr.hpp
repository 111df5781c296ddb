#pragma once
// A socket address as the address book keeps it, and the address rules other
// parts of the node share: which addresses may be dialled, and their text form.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor_net::addrbook {

struct SocketAddr {
  enum class Family : std::uint8_t { v4, v6 };

  Family family = Family::v4;
  // IPv4 uses the first 4 bytes; the rest stay zero.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;
  // IPv6 only; both stay zero for IPv4.
  std::uint32_t flow_info = 0;
  std::uint32_t scope_id = 0;

  static SocketAddr v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static SocketAddr v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port,
                       std::uint32_t flow_info = 0, std::uint32_t scope_id = 0);

  bool is_v4() const { return family == Family::v4; }
  // ::ffff:a.b.c.d
  bool is_v4_mapped() const;
  // An IPv4-mapped address as the IPv4 address it carries (same port); any
  // other address unchanged.
  SocketAddr canonical() const;

  auto operator<=>(const SocketAddr&) const = default;
};

// Whether a dial to the address makes sense: not port 0, not unspecified,
// loopback, link-local, multicast or broadcast. Private ranges are dialable.
bool is_dialable(const SocketAddr& a);

// "192.0.2.10:47801", "[2001:db8::1]:47801", "[fe80::1%3]:47801". The flow
// information is not written.
std::string addr_text(const SocketAddr& a);

// The reverse of addr_text (a scope id after '%' is accepted, flow
// information is 0). Nothing for any other text.
std::optional<SocketAddr> parse_addr(std::string_view text);

}  // namespace qor_net::addrbook
