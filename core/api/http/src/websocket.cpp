// The WebSocket side of a connection (Beast is slow to compile: the only
// other translation unit that includes it is server.cpp).
#include <poll.h>

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "qor/async/select.hpp"
#include "qor/async/time.hpp"
#include "websocket_session.hpp"

namespace qor_api::http::detail {
namespace {

namespace beast = boost::beast;
namespace bws = boost::beast::websocket;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Fields of the handler's answer that describe a body or the connection:
// the handshake's answer has its own.
bool not_for_handshake(std::string_view name) {
  for (auto own :
       {"Content-Length", "Content-Type", "Transfer-Encoding", "Connection", "Upgrade"}) {
    if (iequals(name, own)) return true;
  }
  return name.size() >= 14 && iequals(name.substr(0, 14), "Sec-WebSocket-");
}

// The socket as the WebSocket stream sees it, and the one way onto it once
// the handshake has begun. Beast writes on its own (the handshake's answer,
// pongs, the close handshake) while `send` writes batches of frames it made
// itself; each write waits for its turn here and is written whole, so bytes
// of the two never interleave. Used on the connection's strand only.
class Wire {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit Wire(tcp::socket& socket) : s_(socket) {}
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  executor_type get_executor() noexcept { return s_.get_executor(); }
  tcp::socket& next_layer() noexcept { return s_; }
  const tcp::socket& next_layer() const noexcept { return s_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return s_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Beast's writes: all of `buffers` once it is their turn. The handler's
  // executor (the strand) runs the turn, and its cancellation reaches the
  // waiting and the writing.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          auto ex = asio::get_associated_executor(handler, s_.get_executor());
          auto slot = asio::get_associated_cancellation_slot(handler);
          asio::co_spawn(
              std::move(ex), write_in_turn(b),
              asio::bind_cancellation_slot(
                  slot, [h = std::move(handler)](std::exception_ptr e, Written w) mutable {
                    if (e) w = Written{asio::error::operation_aborted, 0};
                    std::move(h)(w.ec, w.n);
                  }));
        },
        token, buffers);
  }

  // Our own frames, when `still_open()` holds once it is their turn.
  template <class Open>
  asio::awaitable<error_code> write_frames(std::string_view bytes, Open still_open) {
    while (busy_) co_await free_.notified();
    Turn turn(*this);
    if (!still_open()) co_return error_code(bws::error::closed);
    auto [ec, n] = co_await asio::async_write(s_, asio::buffer(bytes.data(), bytes.size()), kTuple);
    (void)n;
    co_return ec;
  }

 private:
  struct Written {
    error_code ec;
    std::size_t n = 0;
  };

  // Held for the length of one write; gives the turn on when let go.
  class Turn {
   public:
    explicit Turn(Wire& w) : w_(w) { w_.busy_ = true; }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      w_.busy_ = false;
      w_.free_.notify_one();
    }

   private:
    Wire& w_;
  };

  template <class Buffers>
  asio::awaitable<Written> write_in_turn(Buffers buffers) {
    while (busy_) co_await free_.notified();
    Turn turn(*this);
    auto [ec, n] = co_await asio::async_write(s_, buffers, kTuple);
    co_return Written{ec, n};
  }

  tcp::socket& s_;
  bool busy_ = false;
  qor_async::Notify free_;
};

// How Beast ends the connection after the close handshake (it looks for
// this by the stream's type): as for the plain socket underneath.
template <class Handler>
void async_teardown(beast::role_type role, Wire& wire, Handler&& handler) {
  bws::async_teardown(role, wire.next_layer(), std::forward<Handler>(handler));
}

class Session final : public WebSocket {
 public:
  Session(tcp::socket& socket, WebSocketSession opts)
      : wire_(socket), ws_(wire_), opts_(std::move(opts)) {
    ws_.read_message_max(kWebSocketMessageLimit);
  }

  asio::awaitable<bool> accept(const Request& req, const Headers& extra) {
    bhttp::request<bhttp::empty_body> head;
    head.method_string(req.method);
    head.target(req.target);
    head.version(11);
    for (const auto& f : req.headers.fields()) head.insert(f.name, f.value);
    ws_.set_option(bws::stream_base::decorator([extra](bws::response_type& res) {
      for (const auto& f : extra.fields()) {
        if (!not_for_handshake(f.name)) res.set(f.name, f.value);
      }
    }));
    auto r = co_await qor_async::select(do_accept(head), cut_after_stall());
    if (r.index() == 1 || std::get<0>(r)) {
      fail();
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<std::optional<Message>> read() override {
    if (ended_) co_return std::nullopt;
    beast::flat_buffer buf;
    auto [ec, n] = co_await ws_.async_read(buf, kTuple);
    (void)n;
    if (ec) {
      // Beast has already answered a close or an oversized message with
      // its own close frame where it could.
      ended_ = true;
      co_return std::nullopt;
    }
    co_return Message{ws_.got_binary(), beast::buffers_to_string(buf.data())};
  }

  // Sends are the hot path (an event stream writes whatever events are
  // waiting at once): they race no timer of their own. `watch_sends` cuts
  // a send the peer has not taken within the stall time.
  asio::awaitable<bool> send(const TextBatch& batch) override {
    if (ended_) co_return false;
    if (batch.empty()) co_return true;
    ++sends_begun_;
    sending_since_ = opts_.clock->monotonic();
    sending_ = true;
    send_begun_.notify_one();
    // Once Beast has begun the close handshake nothing more may follow.
    auto ec =
        co_await wire_.write_frames(batch.wire(), [this] { return !ended_ && ws_.is_open(); });
    sending_ = false;
    if (ec == bws::error::closed && !ended_) co_return false;
    if (ec || ended_) {
      fail();
      co_return false;
    }
    co_return true;
  }

  // Runs beside the handler for the connection's life (on its strand) and
  // never returns: the handler ends the connection, not this watch. A timer
  // is armed once per stall period at most, not once per send.
  asio::awaitable<void> watch_sends() {
    for (;;) {
      if (!sending_) {
        co_await send_begun_.notified();
        continue;
      }
      const auto send = sends_begun_;
      auto deadline = sending_since_.saturating_add(opts_.stall_time);
      for (;;) {
        co_await qor_async::sleep_until(opts_.clock, deadline);
        if (!sending_ || sends_begun_ != send) break;
        // The same send is still pending. Room in the socket's send buffer
        // means the peer is taking data and the send's completion is on its
        // way; only a peer that has let the buffer fill is cut.
        if (!peer_has_room()) {
          fail();
          co_await never_.notified();
        }
        deadline = opts_.clock->monotonic().saturating_add(opts_.stall_time);
      }
    }
  }

  asio::awaitable<void> close(std::uint16_t code) override {
    if (ended_ || !ws_.is_open()) co_return;
    auto r = co_await qor_async::select(do_close(code), cut_after_stall());
    if (r.index() == 1 || std::get<0>(r)) fail();
    ended_ = true;
  }

  asio::awaitable<void> going_away() override {
    auto n = opts_.going_away;
    co_await n.notified();
  }

 private:
  // Closing the socket is what ends an operation the peer does not take
  // part in; the operation then returns with its error.
  asio::awaitable<void> cut_after_stall() {
    co_await qor_async::sleep(opts_.clock, opts_.stall_time);
    fail();
  }

  asio::awaitable<error_code> do_accept(const bhttp::request<bhttp::empty_body>& head) {
    auto [ec] = co_await ws_.async_accept(head, kTuple);
    co_return ec;
  }
  asio::awaitable<error_code> do_close(std::uint16_t code) {
    auto [ec] = co_await ws_.async_close(bws::close_reason(code), kTuple);
    co_return ec;
  }

  bool peer_has_room() {
    pollfd p{};
    p.fd = beast::get_lowest_layer(ws_).native_handle();
    p.events = POLLOUT;
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT) != 0 &&
           (p.revents & (POLLERR | POLLHUP)) == 0;
  }

  // Ends the connection at once; operations still waiting end with it.
  void fail() {
    ended_ = true;
    error_code ignored;
    auto& s = beast::get_lowest_layer(ws_);
    s.shutdown(tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }

  Wire wire_;
  bws::stream<Wire&> ws_;
  WebSocketSession opts_;
  bool ended_ = false;
  bool sending_ = false;
  std::uint64_t sends_begun_ = 0;
  qor_clock::MonoTime sending_since_{};
  qor_async::Notify send_begun_;
  qor_async::Notify never_;
};

}  // namespace

asio::awaitable<void> run_websocket(tcp::socket& socket, const Request& req, Response answer,
                                    WebSocketSession session) {
  Session s(socket, std::move(session));
  if (!co_await s.accept(req, answer.headers)) co_return;
  co_await qor_async::select(answer.websocket(s), s.watch_sends());
}

}  // namespace qor_api::http::detail
