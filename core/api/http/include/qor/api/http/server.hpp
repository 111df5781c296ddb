#pragma once
// The HTTP/1.1 server of the local API: keep-alive connections, one request
// at a time per connection (pipelined requests are answered in order), the
// body read only when a handler asks for it, and time limits on the
// program's clock for clients that stall.
//
//   http::Shutdown stop;
//   auto task = rt.spawn(http::serve(std::move(acceptor), handler, {.clock = clock}, stop));
//   ...
//   stop.request();   // stop accepting, close idle connections, let
//                     // running requests end; `serve` then returns

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "qor/api/http/message.hpp"
#include "qor/clock/clock.hpp"

namespace qor_api::http {

struct ServeOptions {
  qor_clock::SharedClock clock = qor_clock::SystemClock::shared();
  // A request's header and body must both have come this long after the
  // server began to wait for it (an idle keep-alive connection is closed
  // after it too).
  std::chrono::nanoseconds header_time = std::chrono::seconds(30);
  // An answer the client does not take within this closes the connection.
  std::chrono::nanoseconds stall_time = std::chrono::seconds(30);
  // Connections on which no request has yet shown the token (see
  // `Request::trusted`) are kept to this many: one more closes the oldest
  // of them that waits idle, else the oldest, so that another program
  // cannot use up the process's files and keep the page waiting.
  std::size_t untrusted_limit = 256;
  // Larger request headers are answered 431 and the connection closed.
  std::size_t header_limit = 16 * 1024;
  // Builds the answers the server gives by itself, before any layer saw
  // the request: 400 for a request it cannot read, 431 for headers over
  // the limit, 500 for a handler that threw (with its text). Plain text
  // when not set.
  std::function<Response(std::uint16_t status, std::string_view detail)> refusal = nullptr;
};

// Asks a running `serve` to stop; copies share the same state.
class Shutdown {
 public:
  Shutdown();
  void request();
  bool requested() const;
  asio::awaitable<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Raises this process's soft limit of open files to its hard limit (a
// desktop session starts programs with 1024); false when it could not.
bool raise_file_limit();

// Serves `handler` on `acceptor` until `shutdown` is requested and every
// connection has ended. Aborting the task that runs it closes every
// connection at once.
asio::awaitable<void> serve(asio::ip::tcp::acceptor acceptor, Handler handler, ServeOptions options,
                            Shutdown shutdown);

}  // namespace qor_api::http
