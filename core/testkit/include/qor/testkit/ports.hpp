#pragma once
// A UDP or TCP port for a test that must name one (a program killed and
// started again on the same port, or a port checked free after a failed
// start).

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>

namespace qor_testkit {

namespace detail {

inline std::uint16_t free_port(int type) {
  std::uint32_t first_ephemeral = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_ephemeral;
  const std::uint32_t low = 10'000;
  const std::uint32_t high = std::max<std::uint32_t>(first_ephemeral, low + 1'000) - 1;
  std::mt19937 rng(std::random_device{}());
  for (int tries = 0; tries < 200; ++tries) {
    const auto port = static_cast<std::uint16_t>(low + rng() % (high - low + 1));
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (free) return port;
  }
  return 0;
}

}  // namespace detail

// A port of 127.0.0.1 free a moment ago, below the range the kernel hands
// to sockets bound to port 0: another test's socket cannot take it in the
// meantime, as it could a port from that range. 0 when none was found.
inline std::uint16_t free_udp_port() { return detail::free_port(SOCK_DGRAM); }
// The same for a TCP listener.
inline std::uint16_t free_tcp_port() { return detail::free_port(SOCK_STREAM); }

}  // namespace qor_testkit
