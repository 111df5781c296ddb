/*
 * Owns the responder's non-blocking UDP socket and an eventfd that lets another thread interrupt
 * its wait. Opening binds the port, joins the group on each suitable interface and keeps the
 * indexes of those that worked. Sending to the group later goes through that same list. The usual
 * cycle is wait, then receive until it gives nothing, then send.
 */
#include "socket.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace qor_mdns {

namespace {

constexpr const char* kGroup = "224.0.0.251";

std::uint32_t group_addr() {
  in_addr a{};
  inet_pton(AF_INET, kGroup, &a);
  return a.s_addr;
}

// Interfaces that are up and can multicast, loopback left out.
std::vector<int> multicast_interfaces() {
  std::vector<int> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs lists an entry per address, and an interface without one has a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK) ||
        !(i->ifa_flags & IFF_MULTICAST))
      continue;
    const int index = static_cast<int>(if_nametoindex(i->ifa_name));
    // An interface with two IPv4 addresses is listed twice but must be joined and sent on once.
    // The index is 0 when the name no longer exists.
    if (index > 0 && std::find(out.begin(), out.end(), index) == out.end()) out.push_back(index);
  }
  freeifaddrs(list);
  return out;
}

// Reads errno, so it must be called before anything else that may change it.
std::string errno_text(const char* what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

}  // namespace

std::vector<std::uint32_t> interface_ipv4() {
  std::vector<std::uint32_t> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    // Unlike the list for joining, this one does not ask for multicast support.
    if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
    const auto ip = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeifaddrs(list);
  return out;
}

std::expected<Socket, std::string> Socket::open(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket"));
  auto fail = [fd](const char* what) {
    // The text is made before the close, which could overwrite errno.
    std::string text = errno_text(what);
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  const int one = 1;
  // Both options must be set before bind, or the port could not be shared with another responder
  // on this computer.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("SO_REUSEADDR");
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail("SO_REUSEPORT");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("bind");
  const int ttl = 255;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  std::vector<int> joined;
  for (const int index : multicast_interfaces()) {
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = group_addr();
    m.imr_ifindex = index;
    // An interface that cannot join is left out; opening fails only when none is left.
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) == 0) joined.push_back(index);
  }
  if (joined.empty()) {
    // With an empty interface list no call has set errno, so it is given a fitting value for the
    // message.
    errno = ENODEV;
    return fail("no interface could join 224.0.0.251");
  }
  const int ev = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (ev < 0) return fail("eventfd");
  return Socket(fd, ev, std::move(joined));
}

Socket::Socket(Socket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      event_fd_(std::exchange(other.event_fd_, -1)),
      ifindexes_(std::move(other.ifindexes_)) {}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
  if (event_fd_ >= 0) ::close(event_fd_);
}

void Socket::wait(int timeout_ms) {
  // A negative revents check is not needed for the socket itself: the caller tries receive() after
  // each wait, whatever ended it.
  pollfd fds[2] = {{fd_, POLLIN, 0}, {event_fd_, POLLIN, 0}};
  if (::poll(fds, 2, timeout_ms) > 0 && (fds[1].revents & POLLIN)) {
    std::uint64_t count;
    // Reading sets the counter back to zero, so several wakes count as one. Left unread, it would
    // make every later poll return at once.
    [[maybe_unused]] auto n = ::read(event_fd_, &count, sizeof count);
  }
}

std::optional<Socket::Received> Socket::receive(std::span<unsigned char> buf) {
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // With MSG_TRUNC the result is the datagram's real length, not the part copied: 9000 bytes
    // into a buffer of 1500 give 9000, which the check below skips.
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;  // EAGAIN, or an error the next wait meets again
    // A datagram larger than the buffer was cut: not worth parsing.
    if (static_cast<std::size_t>(n) > buf.size() || n == 0) continue;
    return Received{static_cast<std::size_t>(n), from.sin_addr.s_addr, ntohs(from.sin_port)};
  }
}

void Socket::send(std::span<const unsigned char> bytes, std::uint32_t ip, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip;
  to.sin_port = htons(port);
  // A unicast destination is sent once, by the system's own routing.
  if (ip != group_addr()) {
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    return;
  }
  for (const int index : ifindexes_) {
    ip_mreqn m{};
    m.imr_ifindex = index;
    // Picks the interface the next group packet leaves by. This is state of the socket, so sends
    // from two threads at once would mix up their interfaces.
    if (setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) continue;
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
}

void Socket::wake() {
  const std::uint64_t one = 1;
  // Adds one to the event counter, which makes poll return in the waiting thread, or in its next
  // wait if it is not waiting now.
  [[maybe_unused]] auto n = ::write(event_fd_, &one, sizeof one);
}

}  // namespace qor_mdns
