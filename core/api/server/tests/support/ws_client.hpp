#pragma once
// A WebSocket client for tests, on Beast's own client: handshakes with the
// headers a browser sends, and reads with a time limit without cancelling
// (a read that has not ended stays pending for the next call).

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace qor_api::testing {

class WsClient {
 public:
  struct Got {
    bool closed = false;  // the connection ended instead
    std::string text;
  };

  using Fields = std::vector<std::pair<std::string, std::string>>;

  // Connects and handshakes, with `extra` fields on the request; `error`
  // tells why when it failed.
  WsClient(std::uint16_t port, const std::string& target, const std::string& origin,
           Fields extra = {})
      : ws_(ctx_) {
    namespace asio = boost::asio;
    auto& sock = boost::beast::get_lowest_layer(ws_);
    sock.connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port));
    ws_.set_option(boost::beast::websocket::stream_base::decorator(
        [origin, extra](boost::beast::websocket::request_type& req) {
          req.set("Origin", origin);
          for (const auto& [name, value] : extra) req.set(name, value);
        }));
    ws_.read_message_max(0);
    ws_.handshake(response_, "127.0.0.1:" + std::to_string(port), target, error_);
  }

  bool ok() const { return !error_; }
  int status() const { return static_cast<int>(response_.result_int()); }
  const boost::beast::websocket::response_type& response() const { return response_; }
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket>& stream() { return ws_; }

  // The next message, or none when nothing came within `limit`.
  std::optional<Got> read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    if (!pending_) {
      pending_ = true;
      done_ = false;
      ws_.async_read(buf_, [this](boost::system::error_code ec, std::size_t) {
        done_ = true;
        ec_ = ec;
      });
    }
    ctx_.restart();
    ctx_.run_for(limit);
    if (!done_) return std::nullopt;
    pending_ = false;
    Got g;
    if (ec_) {
      g.closed = true;
    } else {
      g.text = boost::beast::buffers_to_string(buf_.data());
    }
    buf_.consume(buf_.size());
    return g;
  }

  std::string next() {
    auto g = read();
    if (!g) return "<nothing>";
    if (g->closed) return "<closed>";
    return g->text;
  }

  // The close code the server sent, once read() saw the end.
  int close_code() const { return static_cast<int>(ws_.reason().code); }

  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(boost::asio::buffer(text));
  }

 private:
  boost::asio::io_context ctx_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::websocket::response_type response_;
  boost::system::error_code error_;
  boost::beast::flat_buffer buf_;
  bool pending_ = false;
  bool done_ = false;
  boost::system::error_code ec_;
};

}  // namespace qor_api::testing
