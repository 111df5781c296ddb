// The one translation unit that speaks HTTP on the wire (Beast is slow to
// compile: keep it here).
#include "qor/api/http/server.hpp"

#include <atomic>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "qor/async/notify.hpp"
#include "qor/async/select.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "websocket_session.hpp"

namespace qor_api::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Room for the header and some read-ahead; bodies go to their own buffer.
constexpr std::size_t kReadBuffer = 64 * 1024;
constexpr std::size_t kBodyChunk = 64 * 1024;

struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  asio::any_io_executor strand;  // set when its task starts
  bool idle = false;             // touched on the strand only
  bool upgraded = false;         // under Shared::mu
  qor_async::Notify going_away;  // to an upgraded connection at shutdown
};

struct Shared {
  ServeOptions opts;
  Handler handler;
  std::mutex mu;
  bool stopping = false;
  std::uint64_t next_id = 1;
  struct Entry {
    std::shared_ptr<Conn> conn;
    qor_async::JoinHandle<void> task;
  };
  std::map<std::uint64_t, Entry> conns;
  qor_async::Notify drained;  // a permit whenever the last connection ends

  bool is_stopping() {
    std::lock_guard lock(mu);
    return stopping;
  }
};

Response refusal(const Shared& sh, std::uint16_t status, std::string_view detail) {
  if (sh.opts.refusal) return sh.opts.refusal(status, detail);
  return plain_text(status, detail);
}

void close(Conn& c) {
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_both, ec);
  c.socket.close(ec);
}

asio::awaitable<void> close_after(Conn& c, qor_clock::SharedClock clock,
                                  std::chrono::nanoseconds limit) {
  co_await qor_async::sleep(std::move(clock), limit);
  close(c);
}

// Runs one socket operation; when it has not ended within `limit`, the
// connection is closed, which ends the operation too.
asio::awaitable<error_code> guarded(Conn& c, const Shared& sh, std::chrono::nanoseconds limit,
                                    asio::awaitable<error_code> op) {
  auto r = co_await qor_async::select(std::move(op), close_after(c, sh.opts.clock, limit));
  if (r.index() == 1) co_return asio::error::timed_out;
  co_return std::get<0>(r);
}

asio::awaitable<error_code> read_header(Conn& c, beast::flat_buffer& buf,
                                        bhttp::request_parser<bhttp::buffer_body>& parser) {
  auto [ec, n] = co_await bhttp::async_read_header(c.socket, buf, parser, kTuple);
  (void)n;
  co_return ec;
}

asio::awaitable<error_code> read_some(Conn& c, beast::flat_buffer& buf,
                                      bhttp::request_parser<bhttp::buffer_body>& parser) {
  auto [ec, n] = co_await bhttp::async_read_some(c.socket, buf, parser, kTuple);
  (void)n;
  co_return ec;
}

asio::awaitable<error_code> write_raw(Conn& c, std::string_view bytes) {
  auto [ec, n] =
      co_await asio::async_write(c.socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
  (void)n;
  co_return ec;
}

asio::awaitable<error_code> write_response(Conn& c, bhttp::response<bhttp::string_body>& res,
                                           bool head) {
  if (head) {
    bhttp::response_serializer<bhttp::string_body> sr(res);
    auto [ec, n] = co_await bhttp::async_write_header(c.socket, sr, kTuple);
    (void)n;
    co_return ec;
  }
  auto [ec, n] = co_await bhttp::async_write(c.socket, res, kTuple);
  (void)n;
  co_return ec;
}

asio::awaitable<error_code> read_discard(Conn& c, std::span<char> sink, std::size_t& total) {
  auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(sink.data(), sink.size()), kTuple);
  total += n;
  co_return ec;
}

// Closing a socket that still has unread input makes the kernel reset the
// connection, and the client may then lose the answer it was sent. So
// after an answer that left input unread, the sending side is shut and what
// the client still sends is read and dropped, for a while and up to a size.
asio::awaitable<void> linger(Conn& c, const Shared& sh) {
  constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  std::vector<char> sink(16 * 1024);
  std::size_t total = 0;
  while (total < kLingerBytes) {
    if (co_await guarded(c, sh, sh.opts.stall_time, read_discard(c, sink, total))) co_return;
  }
}

// The body of the request being served, read on demand.
class ConnBody final : public BodySource {
 public:
  ConnBody(Conn& c, const Shared& sh, beast::flat_buffer& buf,
           bhttp::request_parser<bhttp::buffer_body>& parser, bool expect_continue)
      : c_(c), sh_(sh), buf_(buf), parser_(parser), expect_continue_(expect_continue) {}

  asio::awaitable<BodyRead> read(std::size_t limit) override {
    if (broken_) co_return BodyRead{BodyRead::Kind::failed, {}};
    if (parser_.is_done()) co_return BodyRead{};
    if (auto length = parser_.content_length(); length && *length > limit) {
      // Refused before a byte of it is read; the connection cannot be
      // reused, as the rest of the body is still on its way.
      co_return BodyRead{BodyRead::Kind::too_large, {}};
    }
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      auto ec = co_await guarded(c_, sh_, sh_.opts.stall_time,
                                 write_raw(c_, "HTTP/1.1 100 Continue\r\n\r\n"));
      if (ec) {
        broken_ = true;
        co_return BodyRead{BodyRead::Kind::failed, {}};
      }
    }
    // Never more than one byte past the limit leaves the connection.
    std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    std::string out;
    std::vector<char> chunk(std::min(cap, kBodyChunk));
    while (!parser_.is_done()) {
      std::size_t room = std::min(chunk.size(), cap - out.size());
      auto& body = parser_.get().body();
      body.data = chunk.data();
      body.size = room;
      body.more = true;
      auto ec = co_await guarded(c_, sh_, sh_.opts.stall_time, read_some(c_, buf_, parser_));
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        broken_ = true;
        co_return BodyRead{BodyRead::Kind::failed, {}};
      }
      out.append(chunk.data(), room - parser_.get().body().size);
      if (out.size() > limit) co_return BodyRead{BodyRead::Kind::too_large, {}};
    }
    co_return BodyRead{BodyRead::Kind::ok, std::move(out)};
  }

  // Whether input the handler did not ask for may still be on its way.
  bool unread_input() const { return !parser_.is_done(); }

  // After the answer: whether the connection can carry another request,
  // reading what the handler left of the body.
  asio::awaitable<bool> finish(std::size_t limit) {
    if (broken_) co_return false;
    if (parser_.is_done()) co_return true;
    // The client waits for our word before sending the body: there is no
    // body to skip, and no telling what comes next.
    if (expect_continue_ && !continue_sent_) co_return false;
    auto r = co_await read(limit);
    co_return r.kind == BodyRead::Kind::ok;
  }

 private:
  Conn& c_;
  const Shared& sh_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool broken_ = false;
};

bool no_body_status(std::uint16_t status) { return status < 200 || status == 204 || status == 304; }

bhttp::response<bhttp::string_body> to_wire(Response r, unsigned version, bool keep) {
  bhttp::response<bhttp::string_body> res;
  res.version(version);
  res.result(static_cast<unsigned>(r.status));
  for (auto& f : r.headers.fields()) res.insert(f.name, f.value);
  if (no_body_status(r.status)) {
    res.body().clear();
  } else {
    res.body() = std::move(r.body);
  }
  res.keep_alive(keep);
  res.prepare_payload();
  return res;
}

asio::awaitable<void> connection(std::shared_ptr<Shared> sh, std::shared_ptr<Conn> c,
                                 std::uint64_t id) {
  // The accept loop starts us while holding the lock: go on in a later turn.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  {
    std::lock_guard lock(sh->mu);
    c->strand = co_await asio::this_coro::executor;
  }
  struct Leave {
    Shared& sh;
    Conn& c;
    std::uint64_t id;
    ~Leave() {
      close(c);
      std::lock_guard lock(sh.mu);
      if (auto it = sh.conns.find(id); it != sh.conns.end()) {
        // Let go of our own handle without stopping ourselves.
        it->second.task.detach();
        sh.conns.erase(it);
      }
      if (sh.conns.empty()) sh.drained.notify_one();
    }
  } leave{*sh, *c, id};

  beast::flat_buffer buf(kReadBuffer);
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(sh->opts.header_limit));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());

    c->idle = buf.size() == 0;
    if (c->idle && sh->is_stopping()) co_return;
    auto ec = co_await guarded(*c, *sh, sh->opts.header_time, read_header(*c, buf, parser));
    c->idle = false;
    if (ec) {
      std::optional<Response> answer;
      if (ec == bhttp::error::header_limit) {
        answer = refusal(*sh, 431, "the request headers are too large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        answer = refusal(*sh, 400, "the request could not be read");
      }
      if (answer) {
        auto res = to_wire(std::move(*answer), 11, false);
        if (!co_await guarded(*c, *sh, sh->opts.stall_time, write_response(*c, res, false))) {
          co_await linger(*c, *sh);
        }
      }
      co_return;
    }

    auto& msg = parser.get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.add(f.name_string(), f.value());
    bool expect_continue = false;
    if (auto e = req.headers.get("Expect")) expect_continue = iequals(*e, "100-continue");
    ConnBody body(*c, *sh, buf, parser, expect_continue);
    req.body = &body;
    bool head = req.method == "HEAD";
    unsigned version = msg.version();
    bool keep = msg.keep_alive();

    Response res;
    try {
      res = co_await sh->handler(req);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      res = refusal(*sh, 500, e.what());
    } catch (const std::exception& e) {
      res = refusal(*sh, 500, e.what());
    }

    if (res.websocket && res.status == 101) {
      {
        std::lock_guard lock(sh->mu);
        c->upgraded = true;
        if (sh->stopping) c->going_away.notify_one();
      }
      // A named value: g++ 12 destroys a braced temporary in a co_await
      // expression twice.
      detail::WebSocketSession session{sh->opts.clock, sh->opts.stall_time, c->going_away};
      co_await detail::run_websocket(c->socket, req, std::move(res), std::move(session));
      co_return;
    }

    keep = keep && !sh->is_stopping() && co_await body.finish(req.body_limit);
    auto wire = to_wire(std::move(res), version, keep);
    ec = co_await guarded(*c, *sh, sh->opts.stall_time, write_response(*c, wire, head));
    if (ec) co_return;
    if (!keep) {
      if (body.unread_input() && !sh->is_stopping()) co_await linger(*c, *sh);
      co_return;
    }
  }
}

// Accepts until cancelled. Never raced against anything else per accept:
// a connection accepted in the same turn as a cancellation would be lost.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<Shared> sh) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) {
      // Out of descriptors or a connection reset while queued: wait a
      // little rather than spin.
      asio::steady_timer pause(ex, std::chrono::milliseconds(50));
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto c = std::make_shared<Conn>(std::move(socket));
    std::lock_guard lock(sh->mu);
    auto id = sh->next_id++;
    // Inserted under the lock, so the connection cannot end (and remove
    // itself) before its entry exists.
    auto task = qor_async::spawn(ex, connection(sh, c, id));
    sh->conns.emplace(id, Shared::Entry{c, std::move(task)});
  }
}

}  // namespace

struct Shutdown::State {
  std::atomic<bool> requested{false};
  qor_async::Notify notify;
};

Shutdown::Shutdown() : st_(std::make_shared<State>()) {}

void Shutdown::request() {
  st_->requested.store(true);
  st_->notify.notify_one();
}

bool Shutdown::requested() const { return st_->requested.load(); }

asio::awaitable<void> Shutdown::wait() const {
  auto st = st_;
  while (!st->requested.load()) co_await st->notify.notified();
}

asio::awaitable<void> serve(tcp::acceptor acceptor, Handler handler, ServeOptions options,
                            Shutdown shutdown) {
  auto sh = std::make_shared<Shared>();
  sh->opts = std::move(options);
  sh->handler = std::move(handler);

  // When this task is stopped from outside, every connection stops with it.
  struct Cut {
    std::shared_ptr<Shared> sh;
    ~Cut() {
      std::map<std::uint64_t, Shared::Entry> all;
      {
        std::lock_guard lock(sh->mu);
        sh->stopping = true;
        all.swap(sh->conns);
      }
      // Dropping the handles stops the tasks.
    }
  } cut{sh};

  co_await qor_async::select(accept_loop(acceptor, sh), shutdown.wait());
  error_code ignored;
  acceptor.close(ignored);

  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lock(sh->mu);
    sh->stopping = true;
    for (auto& [id, e] : sh->conns) open.push_back(e.conn);
  }
  for (auto& c : open) {
    std::lock_guard lock(sh->mu);
    if (c->upgraded) {
      // Its handler closes it (going away) and returns.
      c->going_away.notify_one();
      continue;
    }
    if (!c->strand) continue;  // not started yet: it sees `stopping` itself
    asio::post(c->strand, [c] {
      if (c->idle) close(*c);
    });
  }
  for (;;) {
    {
      std::lock_guard lock(sh->mu);
      if (sh->conns.empty()) break;
    }
    co_await sh->drained.notified();
  }
}

}  // namespace qor_api::http
