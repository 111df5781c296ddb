#pragma once
// The responder's UDP socket on the mDNS port, joined to the mDNS group on
// every multicast interface, with a wake-up descriptor beside it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qor_mdns {

// IPv4 addresses (network byte order) of the interfaces that are up, not
// loopback.
std::vector<std::uint32_t> interface_ipv4();

class Socket {
 public:
  static std::expected<Socket, std::string> open(std::uint16_t port);
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&&) = delete;
  ~Socket();

  struct Received {
    std::size_t size;
    std::uint32_t ip;    // network byte order
    std::uint16_t port;  // host byte order
  };
  // Waits until a datagram or a wake-up arrives, or `timeout_ms` passed.
  void wait(int timeout_ms);
  // One waiting datagram, if any (never blocks).
  std::optional<Received> receive(std::span<unsigned char> buf);
  // To the mDNS group: once on every joined interface.
  void send(std::span<const unsigned char> bytes, std::uint32_t ip, std::uint16_t port);
  void wake();

 private:
  Socket(int fd, int event_fd, std::vector<int> ifindexes)
      : fd_(fd), event_fd_(event_fd), ifindexes_(std::move(ifindexes)) {}
  int fd_ = -1;
  int event_fd_ = -1;
  std::vector<int> ifindexes_;
};

}  // namespace qor_mdns
