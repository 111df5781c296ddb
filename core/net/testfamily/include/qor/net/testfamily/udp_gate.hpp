#pragma once
// A stand-in for diallers whose QUIC handshakes do not finish, for tests of
// an accepting endpoint's handshake limits.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "qor/async/task.hpp"
#include "qor/quic/endpoint.hpp"

namespace qor_net::testfamily {

namespace asio = qor_async::asio;

// A UDP relay in front of an accepting endpoint that stands for a dialler whose
// handshake does not finish: each new connection's first datagram reaches
// the endpoint, while its answers (and the dialler's repeats) are held
// back until the gate opens.
class Gate {
 public:
  Gate(const asio::any_io_executor& ex, qor_quic::SocketAddr node)
      : strand_(asio::make_strand(ex)),
        sock_(strand_, qor_quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)),
        node_(node),
        addr_(sock_.local_endpoint()) {
    pump_.emplace(qor_async::spawn(strand_, pump()));
  }
  ~Gate() {
    std::promise<void> closed;
    asio::post(strand_, [&] {
      sock_.close();
      closed.set_value();
    });
    closed.get_future().wait();
    pump_->wait_blocking();
  }
  qor_quic::SocketAddr addr() const { return addr_; }
  // Lets everything through from now on, the node's held answers first, so
  // that the dialler need not wait for its own repeat.
  void open() {
    std::promise<void> opened;
    asio::post(strand_, [&] {
      open_ = true;
      if (client_) {
        for (const auto& d : held_) {
          boost::system::error_code ec;
          sock_.send_to(asio::buffer(d), *client_, 0, ec);
        }
      }
      held_.clear();
      opened.set_value();
    });
    opened.get_future().wait();
  }
  int answers() const { return answers_; }

 private:
  asio::awaitable<void> pump() {
    std::vector<std::uint8_t> buf(65536);
    qor_quic::SocketAddr from;
    for (;;) {
      auto [ec, n] = co_await sock_.async_receive_from(asio::buffer(buf), from,
                                                       asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      const auto d = asio::buffer(buf.data(), n);
      if (from == node_) {
        ++answers_;
        if (!open_) {
          held_.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        } else if (client_) {
          (void)co_await sock_.async_send_to(d, *client_, asio::as_tuple(asio::use_awaitable));
        }
        continue;
      }
      client_ = from;
      if (!open_) {
        // A long header carries the connection id the dialler chose.
        if (n < 6 || !(buf[0] & 0x80) || 6u + buf[5] > n) continue;
        if (!seen_.insert(std::string(buf.begin() + 6, buf.begin() + 6 + buf[5])).second) continue;
      }
      (void)co_await sock_.async_send_to(d, node_, asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::strand<asio::any_io_executor> strand_;
  asio::ip::udp::socket sock_;
  qor_quic::SocketAddr node_;
  qor_quic::SocketAddr addr_;
  std::optional<qor_quic::SocketAddr> client_;
  std::vector<std::vector<std::uint8_t>> held_;
  std::set<std::string> seen_;
  std::atomic<bool> open_{false};
  std::atomic<int> answers_{0};
  std::optional<qor_async::JoinHandle<void>> pump_;
};

}  // namespace qor_net::testfamily
