#pragma once
// A WebSocket connection as route handlers see it, without the HTTP
// library. A handler takes one over by answering with
//
//   http::Response r = http::upgrade([](http::WebSocket& ws) -> asio::awaitable<void> { ... });
//
// once it has checked the request (`is_websocket_upgrade` first); the
// server then completes the handshake and runs the function on the
// connection's strand until it returns, after which the socket is closed.
//
// One `read` and one `send` (or `close`) may be outstanding at a time, from
// coroutines on that strand; control frames (the peer's pings, the close
// handshake) are answered underneath, and never land inside a send.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "qor/api/http/message.hpp"

namespace qor_api::http {

// The largest message the peer may send; a larger one ends the connection
// (close code 1009). Messages are reassembled from their frames first.
inline constexpr std::size_t kWebSocketMessageLimit = 64 * 1024;

// Close codes this program sends.
inline constexpr std::uint16_t kCloseNormal = 1000;
inline constexpr std::uint16_t kCloseGoingAway = 1001;

// Text messages written to the peer together, in one system call where the
// socket takes them: each stays a frame of its own, so the peer reads them
// one by one as if they had been sent apart. Reused between sends, it keeps
// its memory.
class TextBatch {
 public:
  // One message, made of `parts` in order (the caller need not join them).
  void add(std::initializer_list<std::string_view> parts);
  void add(std::string_view text) { add(std::initializer_list<std::string_view>{text}); }

  std::size_t messages() const { return messages_; }
  bool empty() const { return messages_ == 0; }
  // The bytes on the wire, frame headers included.
  std::string_view wire() const { return wire_; }
  void clear() {
    wire_.clear();
    messages_ = 0;
  }

 private:
  std::string wire_;
  std::size_t messages_ = 0;
};

class WebSocket {
 public:
  struct Message {
    bool binary = false;
    std::string data;
  };

  virtual ~WebSocket() = default;

  // The peer's next whole message; none once the connection has ended (a
  // close from the peer, an error, an oversized message).
  virtual asio::awaitable<std::optional<Message>> read() = 0;
  // The batch's messages, in order; false when they could not all be sent
  // (the connection has failed or is closing, or the peer took nothing for
  // the server's stall time).
  virtual asio::awaitable<bool> send(const TextBatch& batch) = 0;
  // One text message, as `send` does.
  asio::awaitable<bool> send_text(std::string text);
  // Starts the close handshake with `code` and waits (at most the stall
  // time) for the peer's answer; a pending `read` then ends.
  virtual asio::awaitable<void> close(std::uint16_t code) = 0;
  // Ends when the server is shutting down gracefully: the handler should
  // then close with kCloseGoingAway and return, as the server waits for it.
  virtual asio::awaitable<void> going_away() = 0;
};

// Whether the request asks for a WebSocket: GET, "Connection: upgrade",
// "Upgrade: websocket", a Sec-WebSocket-Key and version 13.
bool is_websocket_upgrade(const Request& req);

// The answer that hands the connection to `run` (status 101; the layers
// may add headers, which go onto the handshake's answer).
Response upgrade(WebSocketHandler run);

}  // namespace qor_api::http
