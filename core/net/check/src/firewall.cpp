/*
 * Finds the interface that holds the node's home-network address and asks firewalld about the UDP
 * port there. A missing interface is handed on as an empty optional and is not a failure; only a
 * failed verdict gives no reading.
 */
#include "qor/net/check/firewall.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "qor/applog/event.hpp"
#include "qor/firewalld/firewalld.hpp"
#include "qor/net/check/local_network.hpp"

namespace qor_net::check::firewall {

std::optional<std::string> interface_of(std::span<const std::string> addresses) {
  const auto v4 = local_network::first_private_v4(addresses);
  if (!v4) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test must come before the
    // family is read.
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    if (std::memcmp(&in->sin_addr.s_addr, v4->data(), 4) == 0) found = i->ifa_name;
  }
  ::freeifaddrs(list);
  return found;
}

std::optional<Reading> ask_firewalld(std::uint16_t port, std::span<const std::string> addresses) {
  const auto verdict =
      qor_firewalld::udp_port(qor_firewalld::Config::system(), port, interface_of(addresses));
  if (!verdict) {
    qor_applog::info("qor_api::network_diag", "network diagnostics: the firewall cannot be read",
                     {qor_applog::text("why", verdict.error())});
    return std::nullopt;
  }
  return Reading{verdict->zone, verdict->open};
}

}  // namespace qor_net::check::firewall
