/*
 * Moves datagrams between a UDP socket and memory, many per system call and without blocking. On
 * the way in, one RecvBatch is reused: receive() fills its slots and at() describes a slot,
 * including the size at which a merged buffer must be cut. On the way out, send_segments() cuts
 * one run of bytes into equal datagrams, either by one offloaded send or by batches of separate
 * messages. The enable functions prepare the socket beforehand, and the result of enable_gso()
 * tells whether offloaded sends can be asked for.
 */
#include "udp_io.hpp"

#include <netinet/udp.h>

#include <cerrno>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace qor_quic::detail {

// One block of 16 * 65536 bytes (1 MiB); slot i starts at i * 65536.
RecvBatch::RecvBatch() : buf_(kCount * kMaxDatagram) {}

int RecvBatch::receive(int fd) {
  // The headers are rebuilt for every call because the kernel overwrites the name length, control
  // length and flags with what it received.
  for (std::size_t i = 0; i < kCount; ++i) {
    iov_[i] = {buf_.data() + i * kMaxDatagram, kMaxDatagram};
    msgs_[i] = {};
    msgs_[i].msg_hdr.msg_iov = &iov_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = &addrs_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    msgs_[i].msg_hdr.msg_control = control_[i].data();
    msgs_[i].msg_hdr.msg_controllen = control_[i].size();
  }
  for (;;) {
    int n = ::recvmmsg(fd, msgs_.data(), kCount, MSG_DONTWAIT, nullptr);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return -1;
  }
}

// `i` must be below the count the last receive() returned. The result points into this batch, so
// the next receive() overwrites it.
Datagram RecvBatch::at(std::size_t i) {
  auto& h = msgs_[i].msg_hdr;
  std::size_t len = msgs_[i].msg_len;
  // A datagram cut short is reported with length 0, not as if its first part were the whole.
  if (h.msg_flags & MSG_TRUNC) len = 0;
  // One datagram unless the kernel says otherwise: 3000 bytes with a reported size of 1200 are
  // datagrams of 1200, 1200 and 600.
  std::size_t segment = len;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof(seg));
      if (seg > 0) segment = static_cast<std::size_t>(seg);
    }
  }
  return {buf_.data() + i * kMaxDatagram, len, segment, &addrs_[i], h.msg_namelen};
}

// The result is ignored because nothing depends on it: without the offload each buffer holds one
// datagram, and at() gives its full length as the segment.
void enable_gro(int fd) {
  int on = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof(on));
}

bool enable_gso(int fd) {
  int seg = 1200;
  if (::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg)) != 0) return false;
  // The size above only tested for support. Left in place it would split every later send above
  // 1200 bytes; send_gso gives the size per call instead.
  seg = 0;
  ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &seg, sizeof(seg));
  return true;
}

void grow_buffers(int fd) {
  int size = 8 << 20;
  // The forced variants pass the system-wide cap when we may; the plain ones
  // are capped silently otherwise.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof(size)) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

namespace {

// Must run straight after the failed call, before anything else changes errno. ENOBUFS counts as a
// passing shortage, like a full socket buffer.
SendResult result_of_errno() {
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return SendResult::again;
  return SendResult::failed;
}

SendResult send_gso(int fd, const sockaddr* to, socklen_t to_len, const std::uint8_t* data,
                    std::size_t len, std::size_t segment) {
  iovec iov{const_cast<std::uint8_t*>(data), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr*>(to);
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // A single datagram needs no splitting, so it goes out as a plain send with no control message.
  if (len > segment) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
  }
  for (;;) {
    if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return SendResult::ok;
    if (errno == EINTR) continue;
    return result_of_errno();
  }
}

}  // namespace

SendResult send_segments(int fd, const sockaddr* to, socklen_t to_len, const std::uint8_t* data,
                         std::size_t len, std::size_t segment, bool gso) {
  if (len == 0) return SendResult::ok;
  // A segment of 0, or one longer than the data, means a single datagram.
  if (segment == 0 || segment > len) segment = len;
  if (gso) return send_gso(fd, to, to_len, data, len, segment);
  constexpr std::size_t kBatch = 64;
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::size_t off = 0;
  while (off < len) {
    std::size_t n = 0;
    for (; n < kBatch && off < len; ++n) {
      // The last piece takes what is left: 3000 bytes at 1200 go as 1200, 1200 and 600.
      std::size_t l = std::min(segment, len - off);
      iov[n] = {const_cast<std::uint8_t*>(data + off), l};
      msgs[n] = {};
      msgs[n].msg_hdr.msg_name = const_cast<sockaddr*>(to);
      msgs[n].msg_hdr.msg_namelen = to_len;
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      off += l;
    }
    std::size_t done = 0;
    while (done < n) {
      int r = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(n - done), MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        return result_of_errno();
      }
      // The kernel may take fewer messages than offered, so the next call starts at the first one
      // not yet sent. If a later call fails, the earlier datagrams have already gone out.
      done += static_cast<std::size_t>(r);
    }
  }
  return SendResult::ok;
}

}  // namespace qor_quic::detail
