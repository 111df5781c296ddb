/*
 * Runs a real server and its client inside one test process, joined by a loopback socket. `Api`
 * opens the listener, sets up the token and origin checks, and serves its routes on a runtime with
 * two workers, while `Client` blocks the test's own thread. `Api::request` builds the text that
 * `Client` sends, and replies are cut out of one buffer that keeps whatever arrived beyond them.
 * Handlers report back through a counter and two notices, which lets a test wait for a state of
 * the server instead of guessing at times.
 */
#pragma once
// A served API on 127.0.0.1 with test routes, and a raw HTTP client that
// can send anything (malformed, pipelined, stalled).

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "qor/api/http/body.hpp"
#include "qor/api/interface/interface.hpp"
#include "qor/api/server/server.hpp"
#include "qor/async/notify.hpp"
#include "qor/async/runtime.hpp"
#include "qor/clock/manual_clock.hpp"

namespace qor_api::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Used both as the origin the server allows and as the one `has_cors` expects back.
inline constexpr std::string_view kOrigin = "qor://localhost";

struct Reply {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Names match in any letter case, and the first of several equal names wins.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (http::iequals(k, name)) return v;
    }
    return std::nullopt;
  }
  // The values are compared as whole texts, so another order of the methods or header names fails
  // too; a missing header equals none of them.
  bool has_cors() const {
    return header("Access-Control-Allow-Origin") == std::string(kOrigin) &&
           header("Access-Control-Allow-Headers") ==
               "Authorization, Content-Type, If-None-Match, If-Match, Idempotency-Key" &&
           header("Access-Control-Allow-Methods") == "GET, POST, PUT, PATCH, DELETE" &&
           header("Access-Control-Expose-Headers") == "ETag";
  }
};

class Client {
 public:
  // Throws when the connection fails. The limit holds for a single receive, not a whole reply, so
  // a reply that trickles in may take longer in total.
  explicit Client(std::uint16_t port, int read_limit_s = 10)
      : sock_(ctx_), read_limit_s_(read_limit_s) {
    sock_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    // Never hang a test: a reply that does not come fails the read.
    timeval tv{read_limit_s_, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  bool send(std::string_view raw) {
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(raw.data(), raw.size()), ec);
    return !ec;
  }

  // One reply; none when the server closed (or went silent) first.
  std::optional<Reply> read(bool head = false) {
    // The head may already be here, received together with the reply before it.
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Reply r;
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t pos = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, pos);
    // In "HTTP/1.1 200 OK" the three digits start at character 9.
    r.status = std::stoi(status_line.substr(9, 3));
    r.status_line = status_line;
    // `pos` stands on the line break before the next field; the last field has none after it,
    // which ends the loop.
    while (pos != std::string::npos) {
      auto next = head_text.find("\r\n", pos + 2);
      auto field =
          head_text.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      auto colon = field.find(':');
      // Only the first colon divides, so a value may hold colons itself.
      auto value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(field.substr(0, colon), value);
      pos = next;
    }
    // An interim reply is passed over, and the caller gets the final one.
    if (r.status == 100) return read(head);
    std::size_t length = 0;
    // The answer to a HEAD request may state a length but sends no body, so waiting for one would
    // run into the time-out. Without a length the body is left empty and later bytes stay in the
    // buffer, where `take` finds them, as after an upgrade.
    if (auto cl = r.header("Content-Length"); cl && !head) length = std::stoul(*cl);
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  std::optional<Reply> exchange(std::string_view raw, bool head = false) {
    if (!send(raw)) return std::nullopt;
    return read(head);
  }

  // The next `n` bytes after what `read` took; none when the server closed
  // (or went silent) first.
  std::optional<std::string> take(std::size_t n) {
    // On failure nothing is removed, so what has arrived can still be taken by a later call.
    while (buf_.size() < n) {
      if (!fill()) return std::nullopt;
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
  }

  // Whether sending fails within `ms`: once the server has let go of the
  // connection entirely, what the client sends meets a reset. A server
  // that still reads (or only stopped reading) takes the bytes.
  bool sending_fails(int ms = 5000) {
    std::string junk(1024, 'x');
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      // A first send after the server closed may still succeed, as the reset comes only in answer
      // to it, hence the loop. The flags keep a broken connection from raising SIGPIPE and a full
      // send buffer from blocking; a full buffer does not count as failure.
      auto n = ::send(sock_.native_handle(), junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Whether the server has closed the connection (waits up to `ms`).
  bool closed(int ms = 10000) {
    // `ms` must be above 0, since a zero time-out means waiting without limit. For 1500 this gives
    // 1 s and 500000 µs.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char c;
    auto n = ::recv(sock_.native_handle(), &c, 1, 0);
    // Saved now because the next `setsockopt` may overwrite `errno`.
    int err = errno;
    tv = timeval{read_limit_s_, 0};
    ::setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // The probe took a byte of a reply, so it goes back for `read`. Unread data therefore counts
    // as not closed, and so does a time-out.
    if (n == 1) buf_ += c;
    return n == 0 || (n < 0 && err == ECONNRESET);
  }

 private:
  // False for a close, a time-out and an error alike.
  bool fill() {
    // Plain recv: Asio's own blocking read would ignore the receive time-out.
    char tmp[65536];
    auto n = ::recv(sock_.native_handle(), tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // Declared before the socket, which is built on it and must be destroyed first.
  asio::io_context ctx_;
  tcp::socket sock_;
  int read_limit_s_;
  std::string buf_;
};

// Locked because the server's workers add lines while the test takes them; taking leaves the list
// empty.
struct Captured {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string_view t) {
    std::lock_guard lock(mu);
    lines.emplace_back(t);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(lines, {});
  }
};

// The served API. Routes: GET /api/v1/photos/{hash}, POST
// /api/v1/photos/lookup (16 MiB), PATCH /api/v1/settings (JSON), POST
// /api/v1/echo (any body), GET /api/v1/media/{hash}/{variant}, GET
// /api/v1/events, GET /api/v1/hold (answers when `release` is notified).
class Api {
 public:
  explicit Api(qor_clock::SharedClock clock = qor_clock::SystemClock::shared())
      : clock_(std::move(clock)) {
    auto iface = interface::LocalInterface::open(rt_.executor());
    if (!iface) throw std::runtime_error(iface.error().message());
    port_ = iface->port();
    secrets_ = iface->secrets();
    auto cx = std::make_shared<auth::AuthContext>();
    cx->secrets = secrets_;
    cx->allowed_origin = std::string(kOrigin);
    cx->port = port_;

    server::Router r;
    // Captures `this`, so the server must have stopped before the members go.
    auto count = [this] { handled_.fetch_add(1); };
    r.route(
        "/api/v1/photos/{hash}",
        {{"GET",
          [count](const server::AppState&, http::Request& req) -> asio::awaitable<server::Answer> {
            count();
            co_return http::json(R"({"hash":")" + std::string(*req.param("hash")) + "\"}");
          }}});
    auto read_size = [count](const server::AppState&,
                             http::Request& req) -> asio::awaitable<server::Answer> {
      // Counted before the body is read, so `handled()` rises even for a request whose body never
      // ends.
      count();
      auto body = co_await http::read_body(req);
      if (!body) co_return std::move(body.error());
      co_return http::json(R"({"bytes":)" + std::to_string(body->size()) + "}");
    };
    // The same handler under two limits: the larger one here, the router's default for the echo
    // route.
    r.route("/api/v1/photos/lookup", {{"POST", read_size}}, server::kBulkBodyLimit);
    r.route("/api/v1/echo", {{"POST", read_size}});
    r.route(
        "/api/v1/settings",
        {{"PATCH",
          [count](const server::AppState&, http::Request& req) -> asio::awaitable<server::Answer> {
            count();
            auto body = co_await http::read_json_object(req);
            if (!body) co_return std::move(body.error());
            if (!body->is_object()) co_return http::wrong_json_form("expected an object");
            co_return http::json(R"({"ok":true})");
          }}});
    r.route("/api/v1/media/{hash}/{variant}",
            {{"GET",
              [count](const server::AppState&, http::Request&) -> asio::awaitable<server::Answer> {
                count();
                co_return http::json(R"({"media":true})");
              }}});
    r.route("/api/v1/events",
            {{"GET",
              [count](const server::AppState&, http::Request&) -> asio::awaitable<server::Answer> {
                count();
                co_return http::json(R"({"events":true})");
              }}});
    r.route("/api/v1/hold",
            {{"GET",
              [this](const server::AppState&, http::Request&) -> asio::awaitable<server::Answer> {
                // Tells the test that the request is being held, then waits for `release`. This
                // route does not raise `handled()`.
                started_.notify_one();
                co_await release_.notified();
                co_return http::json(R"({"held":true})");
              }}});
    r.fallback(server::fallback);
    request_log::LogOptions log{
        .clock = clock_,
        .writer = [this](request_log::Level, std::string_view t) { log_.add(t); },
        .previews = std::make_shared<request_log::Previews>(clock_)};
    auto api = server::layered(std::move(r).bind({}), cx, std::move(log));
    task_ = rt_.spawn(
        server::serve(iface->take_listener(), std::move(api), cx, {.clock = clock_}, stop_));
  }

  ~Api() {
    stop();
    rt_.shutdown(std::chrono::seconds(5));
  }

  // Asks for the stop first, then wakes a held request, because the wait below would otherwise
  // last as long as that handler. The handle is emptied at the end, so the destructor can call
  // this again after a test did.
  void stop() {
    stop_.request();
    release_.notify_one();
    if (task_.valid()) task_.wait_blocking();
    task_ = {};
  }
  // Only asks and does not wait, so a test can watch through `served_out` how the server drains.
  // After `stop` that method gives false, as the handle is gone.
  void request_stop() { stop_.request(); }
  bool served_out() { return task_.valid() && task_.is_finished(); }

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string token() const { return std::string(secrets_->api.expose()); }
  std::string media_token() const { return std::string(secrets_->media.expose()); }
  int handled() const { return handled_.load(); }
  Captured& log() { return log_; }
  void release() { release_.notify_one(); }
  qor_async::Runtime& runtime() { return rt_; }
  qor_async::Notify& started() { return started_; }

  // A request with the right Host and token unless `extra` says otherwise
  // (a header given there with an empty value is left out).
  std::string request(std::string_view method, std::string_view target,
                      std::vector<std::pair<std::string, std::string>> extra = {},
                      std::string_view body = {}) const {
    std::vector<std::pair<std::string, std::string>> h{{"Host", host()},
                                                       {"Authorization", "Bearer " + token()}};
    for (auto& [k, v] : extra) {
      bool replaced = false;
      for (auto& [hk, hv] : h) {
        // Compared by exact letters: "Authorization" replaces the default, while "authorization"
        // would be sent as a second field.
        if (hk == k) {
          hv = v;
          replaced = true;
        }
      }
      if (!replaced) h.emplace_back(k, v);
    }
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    for (auto& [k, v] : h) {
      if (!v.empty()) out += k + ": " + v + "\r\n";
    }
    // Written only for a body given here. A test that sends its body in parts states the length in
    // `extra` and leaves `body` empty, otherwise the field would appear twice.
    if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out += body;
    return out;
  }

 private:
  // Declared first, so it exists when the constructor asks for its executor and is destroyed after
  // the other members.
  qor_async::Runtime rt_{{.workers = 2}};
  qor_clock::SharedClock clock_;
  std::uint16_t port_ = 0;
  std::shared_ptr<const secrets::Secrets> secrets_;
  http::Shutdown stop_;
  qor_async::JoinHandle<void> task_;
  // Atomic because handlers raise it on the workers while the test's thread reads it.
  std::atomic<int> handled_{0};
  Captured log_;
  qor_async::Notify release_;
  qor_async::Notify started_;
};

}  // namespace qor_api::testing
