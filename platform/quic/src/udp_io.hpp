#pragma once
// Batched UDP I/O on a raw socket: many datagrams per system call in both
// directions, and segmentation offload (one large send that the kernel
// splits into equal datagrams) where the kernel offers it.

#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <netinet/in.h>
#include <sys/uio.h>

namespace qor_quic::detail {

// Room for one received buffer: with receive offload the kernel hands over
// many datagrams of one sender at once, each `segment` bytes (the last may
// be shorter).
inline constexpr std::size_t kMaxDatagram = 65536;

struct Datagram {
  std::uint8_t* data;
  std::size_t len;
  std::size_t segment;
  const sockaddr_storage* from;
  socklen_t from_len;
};

class RecvBatch {
 public:
  static constexpr std::size_t kCount = 16;
  RecvBatch();
  // Receives up to kCount datagrams without waiting. Returns how many, 0
  // when none was waiting, -1 on another failure (errno set).
  int receive(int fd);
  Datagram at(std::size_t i);

 private:
  std::vector<std::uint8_t> buf_;
  std::array<mmsghdr, kCount> msgs_{};
  std::array<iovec, kCount> iov_{};
  std::array<sockaddr_storage, kCount> addrs_{};
  std::array<std::array<char, 64>, kCount> control_{};
};

enum class SendResult : std::uint8_t { ok, again, failed };

// Whether the socket accepts segmentation offload.
bool enable_gso(int fd);
// Asks the kernel to hand over runs of datagrams from one sender at once.
void enable_gro(int fd);
// Raises the socket buffers as far as the system lets us.
void grow_buffers(int fd);
// Sends `len` bytes to `to` as datagrams of `segment` bytes each (the last
// may be shorter), in one offloaded send when `gso` is set, else batched.
SendResult send_segments(int fd, const sockaddr* to, socklen_t to_len, const std::uint8_t* data,
                         std::size_t len, std::size_t segment, bool gso);

}  // namespace qor_quic::detail
