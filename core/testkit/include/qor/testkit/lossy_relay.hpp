/*
 * One background thread moves all the traffic: it polls two loopback sockets, draws for each
 * datagram whether to drop it, queues the survivors with a due time and sends them on once that
 * time has come. The front socket faces the client and the back socket faces the server, so what
 * arrives on one leaves through the other. The server's address is fixed at construction, while
 * the client's is learned from what it sends. Callers share only the atomic counters and the stop
 * flag with the running thread.
 */
#pragma once
// A UDP relay on 127.0.0.1 between one client and one server that loses a
// share of the datagrams each way and holds every other one for a delay
// before passing it on: a lossy, slow path for tests on a kernel without
// netem. The losses come from a seeded generator, so a failure repeats.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

namespace qor_testkit {

class LossyUdpRelay {
 public:
  // `loss_percent` must lie in 0 to 100, since the distribution takes a probability: 5 becomes
  // 0.05.
  LossyUdpRelay(std::uint16_t server_port, int loss_percent, std::chrono::milliseconds delay,
                std::uint32_t seed)
      : loss_(loss_percent / 100.0), delay_(delay), rng_(seed) {
    server_ = loopback(server_port);
    front_ = bound_socket();
    back_ = bound_socket();
    // Started last, because run() uses both sockets at once.
    thread_ = std::thread([this] { run(); });
  }
  ~LossyUdpRelay() {
    // The loop sees the flag within about 10 ms, its longest poll. The join comes before the
    // closes so the thread never polls a closed descriptor; datagrams still held are discarded and
    // counted nowhere.
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  LossyUdpRelay(const LossyUdpRelay&) = delete;
  LossyUdpRelay& operator=(const LossyUdpRelay&) = delete;

  // Where the client sends.
  std::uint16_t port() const { return port_of(front_); }
  std::uint64_t lost() const { return lost_.load(); }
  std::uint64_t passed() const { return passed_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    bool to_server;
    std::string bytes;
  };

  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  static int bound_socket() {
    // Non-blocking, because take() reads until the socket is empty and would otherwise hang there.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("the relay has no socket");
    // Port 0 lets the kernel choose a free port, which port_of() reads back.
    const sockaddr_in a = loopback(0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      throw std::runtime_error("the relay's socket does not bind");
    }
    return fd;
  }
  static std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }

  // Takes what waits on `fd`: each datagram lost or held for the delay.
  void take(int fd, bool to_server) {
    // Larger than any UDP payload over IPv4, so nothing is cut short.
    std::string buf(65'536, '\0');
    for (;;) {
      sockaddr_in from{};
      socklen_t n = sizeof from;
      const auto got =
          ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
      if (got < 0) return;
      if (to_server) {
        // Noted before the loss draw, so even a dropped datagram tells where replies go; the
        // latest sender wins.
        client_ = from;
        has_client_ = true;
      }
      if (std::bernoulli_distribution(loss_)(rng_)) {
        ++lost_;
        continue;
      }
      // The delay is the same for all, so the queue stays in order of due time and send_due() may
      // stop at the first entry not yet due.
      held_.push_back({Clock::now() + delay_, to_server, buf.substr(0, static_cast<size_t>(got))});
    }
  }
  void send_due() {
    const auto now = Clock::now();
    while (!held_.empty() && held_.front().due <= now) {
      const Held& h = held_.front();
      if (h.to_server) {
        ::sendto(back_, h.bytes.data(), h.bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
      } else if (has_client_) {
        ::sendto(front_, h.bytes.data(), h.bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&client_), sizeof client_);
      }
      ++passed_;
      held_.pop_front();
    }
  }
  void run() {
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      int wait_ms = 10;
      if (!held_.empty()) {
        // Rounded up: with 3.2 ms left it waits 4, where 3 would wake too early and spin. An
        // overdue entry gives a negative count, clamped to 0.
        const auto until =
            std::chrono::ceil<std::chrono::milliseconds>(held_.front().due - Clock::now());
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(until.count(), 0, 10));
      }
      ::poll(fds, 2, wait_ms);
      if (fds[0].revents & POLLIN) take(front_, true);
      if (fds[1].revents & POLLIN) take(back_, false);
      send_due();
    }
  }

  double loss_;
  std::chrono::milliseconds delay_;
  std::mt19937 rng_;
  sockaddr_in server_{};
  sockaddr_in client_{};
  bool has_client_ = false;
  int front_ = -1;
  int back_ = -1;
  std::deque<Held> held_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> lost_{0};
  std::atomic<std::uint64_t> passed_{0};
  std::thread thread_;
};

}  // namespace qor_testkit
