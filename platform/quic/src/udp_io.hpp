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

// Largest datagram we take in; larger ones are truncated and dropped.
inline constexpr std::size_t kMaxDatagram = 2048;

struct Datagram {
  std::uint8_t* data;
  std::size_t len;
  const sockaddr_storage* from;
  socklen_t from_len;
};

class RecvBatch {
 public:
  static constexpr std::size_t kCount = 64;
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
};

enum class SendResult : std::uint8_t { ok, again, failed };

// Whether the socket accepts segmentation offload.
bool enable_gso(int fd);
// Raises the socket buffers as far as the system lets us.
void grow_buffers(int fd);
// Sends `len` bytes to `to` as datagrams of `segment` bytes each (the last
// may be shorter), in one offloaded send when `gso` is set, else batched.
SendResult send_segments(int fd, const sockaddr* to, socklen_t to_len, const std::uint8_t* data,
                         std::size_t len, std::size_t segment, bool gso);

}  // namespace qor_quic::detail
