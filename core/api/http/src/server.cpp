// The one translation unit that speaks HTTP on the wire (Beast is slow to
// compile: keep it here).
#include "qor/api/http/server.hpp"

#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "qor/async/notify.hpp"
#include "qor/async/select.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "request_parser.hpp"
#include "websocket_session.hpp"

namespace qor_api::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using detail::append_wiped;
using detail::RequestParser;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Room for the header and some read-ahead; bodies go to their own buffer.
constexpr std::size_t kReadBuffer = 64 * 1024;
// The most of an unwanted body read and dropped after a refusal (see
// `linger`); a larger announced body closes the connection at once. Twice
// the 1 MiB limit of most routes, so that a body a little over it still
// gets its answer instead of a reset.
constexpr std::size_t kLingerBytes = 2 * 1024 * 1024;

// Memory given back zeroed. A request's body may carry secrets (recovery
// words), and what holds its bytes on the way in keeps them until it is
// reused or released.
template <typename T>
struct ZeroOnFree {
  using value_type = T;
  ZeroOnFree() = default;
  template <typename U>
  ZeroOnFree(const ZeroOnFree<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    ::explicit_bzero(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const ZeroOnFree&, const ZeroOnFree&) noexcept { return true; }
};

using ReadBuffer = beast::basic_flat_buffer<ZeroOnFree<char>>;

// Zeroes the room the buffer has read into and let go of, keeping the
// bytes it holds of the next request.
void wipe_spent(ReadBuffer& buf) {
  auto spare = buf.prepare(std::min(buf.capacity(), buf.max_size()) - buf.size());
  ::explicit_bzero(spare.data(), spare.size());
}

// The connection's one timer. An operation that must end in time sets a
// deadline; the watchdog sleeps until it and closes the connection when it
// has passed. Setting a later deadline does not touch the timer: the
// watchdog looks again when it wakes. Everything here is used on the
// connection's strand only.
struct Watch {
  qor_clock::MonoTime deadline;
  bool paused = true;                                     // no operation to time
  qor_clock::MonoTime wake = qor_clock::MonoTime::max();  // when the watchdog looks next
  qor_async::Notify sooner;                               // a deadline before `wake` was set
};

struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  asio::any_io_executor strand;   // set when its task starts, under Shared::mu
  std::atomic<bool> idle{false};  // waiting for a request with nothing read of it
  bool upgraded = false;          // under Shared::mu
  bool trusted = false;           // under Shared::mu: a request showed the token
  bool evicted = false;           // under Shared::mu: closed to make room
  qor_async::Notify going_away;   // to an upgraded connection at shutdown
  Watch watch;
  // The connection's read buffer while its task runs; on the strand only.
  const ReadBuffer* buffer = nullptr;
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
  // In the order the connections came (ids only grow).
  std::map<std::uint64_t, Entry> conns;
  // Open connections that are neither trusted nor evicted.
  std::size_t untrusted = 0;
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

void arm_at(Conn& c, qor_clock::MonoTime deadline) {
  c.watch.deadline = deadline;
  c.watch.paused = false;
  if (deadline < c.watch.wake) c.watch.sooner.notify_one();
}

// Gives the operations from now on `limit` in all; the deadline.
qor_clock::MonoTime arm(Conn& c, const Shared& sh, std::chrono::nanoseconds limit) {
  auto deadline = sh.opts.clock->monotonic().saturating_add(limit);
  arm_at(c, deadline);
  return deadline;
}

void pause(Conn& c) { c.watch.paused = true; }

// Closes the connection once an armed deadline has passed, which ends the
// operation that was waiting. It never ends by itself: the connection's
// work ends, and this with it.
asio::awaitable<void> watchdog(Conn& c, const Shared& sh) {
  const auto& clock = sh.opts.clock;
  // While nothing is timed it sleeps until about when the next deadline
  // would fall, so that setting that deadline seldom needs to wake it.
  const auto idle_step = std::max<std::chrono::nanoseconds>(
      std::min(sh.opts.header_time, sh.opts.stall_time), std::chrono::milliseconds(1));
  for (;;) {
    auto now = clock->monotonic();
    if (!c.watch.paused && now >= c.watch.deadline) {
      close(c);
      c.watch.wake = qor_clock::MonoTime::max();
      for (;;) co_await c.watch.sooner.notified();
    }
    c.watch.wake = c.watch.paused ? now.saturating_add(idle_step) : c.watch.deadline;
    co_await qor_async::select(qor_async::sleep_until(clock, c.watch.wake),
                               c.watch.sooner.notified());
  }
}

asio::awaitable<error_code> read_header(Conn& c, ReadBuffer& buf, RequestParser& parser) {
  auto [ec, n] = co_await bhttp::async_read_header(c.socket, buf, parser, kTuple);
  (void)n;
  co_return ec;
}

asio::awaitable<error_code> read_some(Conn& c, ReadBuffer& buf, RequestParser& parser) {
  auto [ec, n] = co_await bhttp::async_read_some(c.socket, buf, parser, kTuple);
  (void)n;
  co_return ec;
}

// Hands the kernel what it takes of `bytes` at once: a small answer leaves
// in this one system call, with no wait for the socket to be writable and
// no turn of the executor.
std::size_t send_now(Conn& c, std::string_view bytes, error_code& ec) {
  for (;;) {
    auto n =
        ::send(c.socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec.assign(errno, boost::system::system_category());
    return 0;
  }
}

asio::awaitable<error_code> write_rest(Conn& c, const Shared& sh, std::string_view rest,
                                       bool stall) {
  if (stall) arm(c, sh, sh.opts.stall_time);
  auto [ec, n] =
      co_await asio::async_write(c.socket, asio::buffer(rest.data(), rest.size()), kTuple);
  (void)n;
  if (stall) pause(c);
  co_return ec;
}

// Writes all of `bytes`. What the socket cannot take at once is written
// as it makes room, within the stall time when `stall` is set (else within
// whatever deadline is armed).
asio::awaitable<error_code> write_raw(Conn& c, const Shared& sh, std::string_view bytes,
                                      bool stall) {
  error_code ec;
  std::size_t sent = send_now(c, bytes, ec);
  if (ec || sent == bytes.size()) co_return ec;
  co_return co_await write_rest(c, sh, bytes.substr(sent), stall);
}

// Closing a socket that still has unread input makes the kernel reset the
// connection, and the client may then lose the answer it was sent. So
// after an answer that left input unread, the sending side is shut and what
// the client still sends is read and dropped: up to `kLingerBytes`, within
// one stall time in all.
asio::awaitable<void> linger(Conn& c, const Shared& sh) {
  // Armed before the client can see the end of the answer.
  arm(c, sh, sh.opts.stall_time);
  error_code ec;
  c.socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  std::vector<char> sink(16 * 1024);
  std::size_t total = 0;
  while (total < kLingerBytes) {
    auto [rec, n] = co_await c.socket.async_read_some(asio::buffer(sink), kTuple);
    total += n;
    if (rec) break;
  }
  pause(c);
}

// The body of the request being served, read on demand within the
// request's deadline.
class ConnBody final : public BodySource {
 public:
  ConnBody(Conn& c, const Shared& sh, ReadBuffer& buf, RequestParser& parser, bool expect_continue,
           qor_clock::MonoTime deadline)
      : c_(c),
        sh_(sh),
        buf_(buf),
        parser_(parser),
        expect_continue_(expect_continue),
        deadline_(deadline) {}

  asio::awaitable<BodyRead> read(std::size_t limit) override {
    if (broken_) co_return BodyRead{BodyRead::Kind::failed, {}};
    if (parser_.is_done()) co_return BodyRead{};
    if (auto length = parser_.content_length(); length && *length > limit) {
      // Refused before a byte of it is read; the connection cannot be
      // reused, as the rest of the body is still on its way.
      co_return BodyRead{BodyRead::Kind::too_large, {}};
    }
    arm_at(c_, deadline_);
    auto r = co_await read_timed(limit);
    pause(c_);
    co_return r;
  }

  // Whether input the handler did not ask for may still be on its way.
  bool unread_input() const { return !parser_.is_done(); }

  // Whether what is left of the body is small enough to read and drop.
  bool small_rest() const {
    auto length = parser_.content_length();
    return !length || *length <= kLingerBytes;
  }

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
  asio::awaitable<BodyRead> read_timed(std::size_t limit) {
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      if (co_await write_raw(c_, sh_, "HTTP/1.1 100 Continue\r\n\r\n", false)) {
        broken_ = true;
        co_return BodyRead{BodyRead::Kind::failed, {}};
      }
    }
    // Never more than one byte past the limit leaves the connection.
    std::size_t cap = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
    std::string out;
    if (auto length = parser_.content_length(); length && *length < cap) out.reserve(*length);
    // Whatever the outcome, no copy of the body stays behind here; on
    // success it leaves in `out`, whose reader zeroes it. The parser
    // appends to it straight from the read buffer.
    struct Wipe {
      std::string& out;
      RequestParser& parser;
      bool kept = false;
      ~Wipe() {
        parser.body_into(nullptr, 0);
        if (!kept) ::explicit_bzero(out.data(), out.size());
      }
    } wipe{out, parser_};
    parser_.body_into(&out, cap);
    while (!parser_.is_done()) {
      auto ec = co_await read_some(c_, buf_, parser_);
      // The parser stops short only once `out` holds `cap` bytes.
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        broken_ = true;
        co_return BodyRead{BodyRead::Kind::failed, {}};
      }
      if (out.size() > limit) co_return BodyRead{BodyRead::Kind::too_large, {}};
    }
    wipe.kept = true;
    co_return BodyRead{BodyRead::Kind::ok, std::move(out)};
  }

  Conn& c_;
  const Shared& sh_;
  ReadBuffer& buf_;
  RequestParser& parser_;
  bool expect_continue_;
  qor_clock::MonoTime deadline_;
  bool continue_sent_ = false;
  bool broken_ = false;
};

bool no_body_status(std::uint16_t status) { return status < 200 || status == 204 || status == 304; }

// The bytes a field name may hold, in a table: every byte of every field of
// every answer is looked at.
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int u = 0x21; u < 0x7f; ++u) t[u] = true;
  for (char c : std::string_view("\"(),/:;<=>?@[\\]{}")) t[static_cast<unsigned char>(c)] = false;
  return t;
}();

bool token_char(char ch) { return kTokenChars[static_cast<unsigned char>(ch)]; }

bool ends_line(char ch) { return ch == '\r' || ch == '\n' || ch == '\0'; }

// A field that could not be sent as it stands: a name that is no token,
// or a value that would end the line.
bool sendable(const Headers::Field& f) {
  if (f.name.empty() || !std::all_of(f.name.begin(), f.name.end(), token_char)) return false;
  return std::none_of(f.value.begin(), f.value.end(), ends_line);
}

// The whole answer in one buffer, so that it leaves in one write. The
// server alone says how long the body is and whether the connection
// stays; a field of the handler's that would break the head is left out.
// A streamed answer's head is sent alone, announcing the stream's size.
std::string to_wire(Response r, unsigned version, bool keep, bool head) {
  std::string out;
  bool with_body = !no_body_status(r.status);
  const bool streamed = r.stream != nullptr;
  if (streamed) r.body.clear();
  const auto put = [&out](std::string_view s) { out.append(s.data(), s.size()); };
  const auto& fields = r.headers.fields();
  // Room for the status line and the server's own fields, so that the
  // buffer never grows (and leaves no copy of a secret body behind).
  std::size_t size = 128 + (with_body && !head ? r.body.size() : 0);
  for (const auto& f : fields) size += f.name.size() + f.value.size() + 4;
  out.reserve(size);
  put(version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  const char code[4] = {static_cast<char>('0' + r.status / 100 % 10),
                        static_cast<char>('0' + r.status / 10 % 10),
                        static_cast<char>('0' + r.status % 10), ' '};
  out.append(code, 4);
  auto reason = bhttp::obsolete_reason(bhttp::int_to_status(r.status));
  out.append(reason.data(), reason.size());
  put("\r\n");
  char digits[24] = {'0'};
  std::size_t digits_n = 1;
  if (with_body) {
    const std::uint64_t n = streamed ? r.stream->size() : r.body.size();
    digits_n =
        static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, n).ptr - digits);
  }
  const auto put_length = [&] {
    put("Content-Length: ");
    out.append(digits, digits_n);
    put("\r\n");
  };
  // A handler that names Content-Length chooses where it stands; its value
  // is always the server's own.
  bool length_sent = false;
  for (const auto& f : fields) {
    if (iequals(f.name, "Content-Length")) {
      if (!length_sent) put_length();
      length_sent = true;
      continue;
    }
    if (iequals(f.name, "Transfer-Encoding") || iequals(f.name, "Connection") || !sendable(f)) {
      continue;
    }
    out.append(f.name);
    put(": ");
    out.append(f.value);
    put("\r\n");
  }
  if (!keep && version != 10) put("Connection: close\r\n");
  if (keep && version == 10) put("Connection: keep-alive\r\n");
  if (!length_sent) put_length();
  put("\r\n");
  if (with_body && !head) out.append(r.body);
  if (r.wipe_after_send) ::explicit_bzero(r.body.data(), r.body.size());
  return out;
}

// Sends a streamed body one piece at a time, each write within the stall
// time. False when the connection cannot carry another answer: the client
// left, or the source ended short of (or went past) what was announced.
asio::awaitable<bool> write_stream(Conn& c, const Shared& sh, BodyStream& stream) {
  const std::uint64_t size = stream.size();
  std::uint64_t sent = 0;
  while (sent < size) {
    auto piece = co_await stream.next();
    if (piece.empty()) co_return false;
    const bool over = piece.size() > size - sent;
    if (over) piece.resize(static_cast<std::size_t>(size - sent));
    if (co_await write_raw(c, sh, piece, true)) co_return false;
    sent += piece.size();
    if (over) co_return false;
  }
  co_return true;
}

// Counts the connection as trusted from now on.
void trust(Shared& sh, Conn& c) {
  std::lock_guard lock(sh.mu);
  if (c.trusted) return;
  c.trusted = true;
  if (!c.evicted) --sh.untrusted;
}

asio::awaitable<void> requests(Shared& sh, Conn& c) {
  ReadBuffer buf(kReadBuffer);
  c.buffer = &buf;
  struct Unhook {
    Conn& c;
    ~Unhook() { c.buffer = nullptr; }
  } unhook{c};
  for (;;) {
    Request req;
    RequestParser parser(req);
    parser.header_limit(static_cast<std::uint32_t>(sh.opts.header_limit));
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());

    c.idle = buf.size() == 0;
    if (c.idle && sh.is_stopping()) {
      // A request already on its way is still read and answered.
      error_code ec;
      if (c.socket.available(ec) == 0 || ec) co_return;
    }
    // One deadline for the request's head and body together.
    auto deadline = arm(c, sh, sh.opts.header_time);
    auto ec = co_await read_header(c, buf, parser);
    c.idle = false;
    pause(c);
    if (ec) {
      std::optional<Response> answer;
      if (ec == bhttp::error::header_limit) {
        answer = refusal(sh, 431, "the request headers are too large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        answer = refusal(sh, 400, "the request could not be read");
      }
      if (answer) {
        auto wire = to_wire(std::move(*answer), 11, false, false);
        if (!co_await write_raw(c, sh, wire, true)) co_await linger(c, sh);
      }
      co_return;
    }

    bool expect_continue = false;
    if (auto e = req.headers.get("Expect")) expect_continue = iequals(*e, "100-continue");
    ConnBody body(c, sh, buf, parser, expect_continue, deadline);
    req.body = &body;
    bool head = req.method == "HEAD";
    unsigned version = parser.version();
    bool keep = parser.keep_alive();
    const bool with_body = parser.chunked() || parser.content_length().value_or(0) > 0;

    Response res;
    try {
      res = co_await sh.handler(req);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      res = refusal(sh, 500, e.what());
    } catch (const std::exception& e) {
      res = refusal(sh, 500, e.what());
    }
    if (req.trusted) trust(sh, c);

    if (res.websocket && res.status == 101) {
      {
        std::lock_guard lock(sh.mu);
        c.upgraded = true;
        // Only a valid ticket opens the socket.
        if (!c.trusted && !c.evicted) --sh.untrusted;
        c.trusted = true;
        if (sh.stopping) c.going_away.notify_one();
      }
      // A named value: g++ 12 destroys a braced temporary in a co_await
      // expression twice.
      detail::WebSocketSession session{sh.opts.clock, sh.opts.stall_time, c.going_away};
      co_await detail::run_websocket(c.socket, req, std::move(res), std::move(session));
      co_return;
    }

    // A refusal does not wait for a body nobody asked for: its connection
    // ends instead.
    bool refused = res.status >= 400 && body.unread_input();
    keep = keep && !refused && !sh.is_stopping() && co_await body.finish(req.body_limit);
    // Held here past the head (which announces its length), and let go
    // as soon as its body has left, closing what it reads from.
    auto stream = no_body_status(res.status) || head ? nullptr : res.stream;
    const bool secret = res.wipe_after_send;
    auto wire = to_wire(std::move(res), version, keep, head);
    struct WipeWire {
      std::string& wire;
      bool on;
      ~WipeWire() {
        if (on) ::explicit_bzero(wire.data(), wire.size());
      }
    } wipe_wire{wire, secret};
    if (with_body) wipe_spent(buf);
    if (co_await write_raw(c, sh, wire, true)) co_return;
    if (stream && !co_await write_stream(c, sh, *stream)) co_return;
    stream.reset();
    if (!keep) {
      // A large body still on its way is not waited for: the connection
      // closes now.
      if (body.unread_input() && body.small_rest() && !sh.is_stopping()) co_await linger(c, sh);
      co_return;
    }
  }
}

asio::awaitable<void> connection(std::shared_ptr<Shared> sh, std::shared_ptr<Conn> c,
                                 std::uint64_t id) {
  // The accept loop starts us while holding the lock: go on in a later turn.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  struct Leave {
    Shared& sh;
    Conn& c;
    std::uint64_t id;
    ~Leave() {
      close(c);
      std::lock_guard lock(sh.mu);
      if (!c.trusted && !c.evicted) {
        c.evicted = true;
        --sh.untrusted;
      }
      if (auto it = sh.conns.find(id); it != sh.conns.end()) {
        // Let go of our own handle without stopping ourselves.
        it->second.task.detach();
        sh.conns.erase(it);
      }
      if (sh.conns.empty()) sh.drained.notify_one();
    }
  } leave{*sh, *c, id};
  {
    std::lock_guard lock(sh->mu);
    c->strand = co_await asio::this_coro::executor;
    if (c->evicted) co_return;
  }
  co_await qor_async::select(requests(*sh, *c), watchdog(*c, *sh));
}

// Makes room for one more untrusted connection by closing the oldest idle
// one, else the oldest of any. Called under `sh.mu`.
void evict_one(Shared& sh) {
  std::shared_ptr<Conn> victim;
  for (auto& [id, e] : sh.conns) {
    auto& c = *e.conn;
    if (c.trusted || c.evicted || c.upgraded) continue;
    if (!victim) victim = e.conn;
    if (c.idle) {
      victim = e.conn;
      break;
    }
  }
  if (!victim) return;
  victim->evicted = true;
  --sh.untrusted;
  // One not started yet sees `evicted` itself.
  if (victim->strand) asio::post(victim->strand, [victim] { close(*victim); });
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
    if (sh->untrusted >= sh->opts.untrusted_limit) evict_one(*sh);
    ++sh->untrusted;
    auto id = sh->next_id++;
    // Inserted under the lock, so the connection cannot end (and remove
    // itself) before its entry exists.
    auto task = qor_async::spawn(ex, connection(sh, c, id));
    sh->conns.emplace(id, Shared::Entry{c, std::move(task)});
  }
}

}  // namespace

bool raise_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur == lim.rlim_max) return true;
  lim.rlim_cur = lim.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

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
    // Only a connection with nothing of a next request yet: one whose
    // header is on its way (read in part, or waiting in the socket) is
    // answered, within the header time.
    asio::post(c->strand, [c] {
      if (!c->idle) return;
      error_code ec;
      const std::size_t waiting = c->socket.available(ec);
      const bool started =
          (c->buffer != nullptr && c->buffer->size() != 0) || (!ec && waiting != 0);
      // A read under way may already have taken a request's first bytes off
      // the socket without having handed them over: cancelling it, not
      // closing, lets such a read still deliver them, and ends only a read
      // that got nothing (its loop then sees the stop with nothing read).
      if (!started) c->socket.cancel(ec);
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
