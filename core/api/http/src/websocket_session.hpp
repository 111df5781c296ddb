#pragma once
// Between the HTTP connection and the WebSocket code (both in this
// library): runs a connection after its upgrade was answered by a handler.

#include <chrono>

#include <boost/asio/ip/tcp.hpp>

#include "qor/api/http/websocket.hpp"
#include "qor/async/notify.hpp"
#include "qor/clock/clock.hpp"

namespace qor_api::http::detail {

struct WebSocketSession {
  qor_clock::SharedClock clock;
  // A send or a close the peer does not take for this long fails.
  std::chrono::nanoseconds stall_time;
  // Notified once when the server shuts down gracefully.
  qor_async::Notify going_away;
};

// Completes the handshake for `req` with the headers of `answer` and runs
// its handler; returns when the handler has. `socket` is left open.
asio::awaitable<void> run_websocket(asio::ip::tcp::socket& socket, const Request& req,
                                    Response answer, WebSocketSession session);

}  // namespace qor_api::http::detail
