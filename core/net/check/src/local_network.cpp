// The local-network probe. The datagram goes to the mDNS group because that
// is where phones on the home network listen; sending it proves only that
// nothing on this computer stops the program from sending there.

#include "qor/net/check/local_network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "qor/net/addrbook/socket_addr.hpp"

namespace qor_net::check::local_network {
namespace {

constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::uint32_t kMdnsGroup = 0xe00000fb;  // 224.0.0.251

bool is_private(const qor_net::addrbook::SocketAddr& a) {
  const auto& ip = a.ip;
  return ip[0] == 10 || (ip[0] == 172 && (ip[1] & 0xf0) == 16) || (ip[0] == 192 && ip[1] == 168);
}

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::error_code send_probe() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  std::error_code result;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_addr.s_addr = htonl(kMdnsGroup);
  group.sin_port = htons(kMdnsPort);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    result = last_error();
  } else if (::sendto(fd, "", 0, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&group),
                      sizeof group) < 0) {
    result = last_error();
  }
  ::close(fd);
  return result;
}

std::optional<std::array<std::uint8_t, 4>> first_private_v4(
    std::span<const std::string> addresses) {
  for (const auto& text : addresses) {
    const auto addr = qor_net::addrbook::parse_addr(text);
    if (!addr || !addr->is_v4() || !is_private(*addr)) continue;
    return std::array<std::uint8_t, 4>{addr->ip[0], addr->ip[1], addr->ip[2], addr->ip[3]};
  }
  return std::nullopt;
}

std::string permission(std::span<const std::string> addresses, const Send& send) {
  if (!first_private_v4(addresses)) return std::string(kUnknown);
  // The first private address decides; a send that fails for any reason
  // leaves the answer open, as nothing here can deny it.
  std::error_code failed;
  try {
    failed = send();
  } catch (...) {
    return std::string(kUnknown);
  }
  return std::string(failed ? kUnknown : kGranted);
}

}  // namespace qor_net::check::local_network
