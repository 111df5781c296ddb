/*
 * Converts socket addresses to and from text and decides which of them are worth dialling. Parsing
 * checks only the form, so a loopback address or port 0 parses well and is turned down later by
 * is_dialable(). That check first reduces IPv4-mapped IPv6 to plain IPv4, so both spellings meet
 * the same rules.
 */
#include "qor/net/addrbook/socket_addr.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

namespace qor_net::addrbook {

namespace {

// The first 12 bytes of ::ffff:a.b.c.d; the IPv4 address is in the last four.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool v4_dialable(const std::uint8_t* b) {
  const bool unspecified = b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0;
  const bool broadcast = b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255;
  const bool loopback = b[0] == 127;
  const bool link_local = b[0] == 169 && b[1] == 254;
  // Matches first bytes 224 to 239: 239 is 0xef and masks to 0xe0, or 224, while 240 masks to
  // 0xf0.
  const bool multicast = (b[0] & 0xf0) == 224;
  return !(unspecified || broadcast || loopback || link_local || multicast);
}

bool v6_dialable(const std::array<std::uint8_t, 16>& b) {
  const bool first15_zero =
      std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
  if (first15_zero && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if (b[0] == 0xff) return false;                                // multicast
  // fe80::/10 fixes only the top two bits of the second byte, so fe80 to febf match and fec0 does
  // not.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;       // link-local
  return true;
}

// Digits only, no sign, no spaces, within `max`.
template <class T>
std::optional<T> decimal(std::string_view s, T max) {
  // Ten digits are enough for 4294967295 and can never overflow the 64-bit value below.
  if (s.empty() || s.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end pointer check refuses trailing characters: "80x" parses as 80 but stops one short.
  if (ec != std::errc{} || p != s.data() + s.size() || v > max) return std::nullopt;
  return static_cast<T>(v);
}

}  // namespace

SocketAddr SocketAddr::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  SocketAddr a;
  a.family = Family::v4;
  std::copy(ip.begin(), ip.end(), a.ip.begin());
  a.port = port;
  return a;
}

SocketAddr SocketAddr::v6(const std::array<std::uint8_t, 16>& ip, std::uint16_t port,
                          std::uint32_t flow_info, std::uint32_t scope_id) {
  SocketAddr a;
  a.family = Family::v6;
  a.ip = ip;
  a.port = port;
  a.flow_info = flow_info;
  a.scope_id = scope_id;
  return a;
}

bool SocketAddr::is_v4_mapped() const {
  return family == Family::v6 && std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ip.begin());
}

SocketAddr SocketAddr::canonical() const {
  if (!is_v4_mapped()) return *this;
  // Scope and flow info are not carried over to the IPv4 form.
  return v4({ip[12], ip[13], ip[14], ip[15]}, port);
}

bool is_dialable(const SocketAddr& a) {
  if (a.port == 0) return false;
  const SocketAddr c = a.canonical();
  return c.is_v4() ? v4_dialable(c.ip.data()) : v6_dialable(c.ip);
}

// Flow info has no place in the text, so it is lost when the text is parsed again. A mapped
// address keeps its bracketed IPv6 form.
std::string addr_text(const SocketAddr& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.is_v4()) {
    inet_ntop(AF_INET, a.ip.data(), buf, sizeof buf);
    return fmt::format("{}:{}", buf, a.port);
  }
  inet_ntop(AF_INET6, a.ip.data(), buf, sizeof buf);
  if (a.scope_id != 0) return fmt::format("[{}%{}]:{}", buf, a.scope_id, a.port);
  return fmt::format("[{}]:{}", buf, a.port);
}

std::optional<SocketAddr> parse_addr(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '[') {
    const auto close = text.find(']');
    // The npos test must come first, since npos + 1 wraps to 0. "[::1]" fails here for want of a
    // port.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    std::string_view host = text.substr(1, close - 1);
    auto port = decimal<std::uint16_t>(text.substr(close + 2), 65535);
    if (!port) return std::nullopt;
    std::uint32_t scope = 0;
    // The scope must be numeric: "%7" is accepted, an interface name such as "%eth0" is not.
    if (const auto pct = host.find('%'); pct != std::string_view::npos) {
      auto s = decimal<std::uint32_t>(host.substr(pct + 1), 0xffffffffu);
      if (!s) return std::nullopt;
      scope = *s;
      host = host.substr(0, pct);
    }
    if (host.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string h(host);
    std::array<std::uint8_t, 16> ip{};
    if (inet_pton(AF_INET6, h.c_str(), ip.data()) != 1) return std::nullopt;
    return SocketAddr::v6(ip, *port, 0, scope);
  }
  // An unbracketed IPv6 text such as "2001:db8::5:80" is split at its last colon, and inet_pton
  // then refuses the host "2001:db8::5" as IPv4.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = text.substr(0, colon);
  auto port = decimal<std::uint16_t>(text.substr(colon + 1), 65535);
  if (!port || host.size() >= INET_ADDRSTRLEN) return std::nullopt;
  const std::string h(host);
  std::array<std::uint8_t, 4> ip{};
  // inet_pton takes only the four-part dotted decimal form, no leading zeros.
  if (inet_pton(AF_INET, h.c_str(), ip.data()) != 1) return std::nullopt;
  return SocketAddr::v4(ip, *port);
}

}  // namespace qor_net::addrbook
