#pragma once
// The socket addresses a link names: where a Photo home can be dialled.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor_crypto::qr {

struct SocketAddress {
  enum class Family : std::uint8_t { v4, v6 };

  Family family = Family::v4;
  // An IPv4 address uses the first 4 bytes; the rest stay zero.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  static SocketAddress v4(const std::array<std::uint8_t, 4>& ip, std::uint16_t port);
  static SocketAddress v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port);

  // "a.b.c.d:port" or "[v6 text]:port", in the standard text forms.
  std::string text() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// One address text of a link, or nothing when it does not parse or is not
// usable.
std::optional<SocketAddress> parse_address(std::string_view text);

// Whether an address may appear in a link: no port 0, no unspecified,
// broadcast, loopback, link-local or multicast address.
bool usable(const SocketAddress& address);

// Where an address goes in a written link: 0 private IPv4, 1 other IPv4,
// 2 IPv6, 3 shared carrier IPv4 space.
int link_rank(const SocketAddress& address);

}  // namespace qor_crypto::qr
