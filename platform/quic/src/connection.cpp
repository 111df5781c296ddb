// The public handles of connections and streams: thin coroutines over the
// connection's state that wait on its signals.

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "core.hpp"

namespace qor_quic {

using detail::ConnCore;
using detail::ConnOwner;
using detail::StreamState;

namespace {

Error lost(const ConnCore& c) {
  return Error::connection_lost(c.reason().value_or(CloseReason{CloseKind::closed_here, 0, {}}));
}

}  // namespace

// --- SendStream -------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<ConnOwner> owner, std::shared_ptr<StreamState> s)
    : owner_(std::move(owner)), state_(std::move(s)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    if (state_) state_->conn.stream_dropped_send(*state_);
    owner_ = std::move(o.owner_);
    state_ = std::move(o.state_);
  }
  return *this;
}
SendStream::~SendStream() {
  if (state_) state_->conn.stream_dropped_send(*state_);
}

std::int64_t SendStream::id() const { return state_ ? state_->id : -1; }

Task<std::expected<std::size_t, Error>> SendStream::write(std::span<const std::uint8_t> data) {
  // How much may wait in the send buffer, sent or not yet acknowledged.
  constexpr std::uint64_t kSendBuffer = 4u << 20;
  if (!state_) co_return std::unexpected(Error::stream_closed());
  StreamState& s = *state_;
  auto keep = owner_;
  for (;;) {
    ConnCore& c = s.conn;
    if (s.stop_code) co_return std::unexpected(Error::stream_stopped(*s.stop_code));
    if (!c.is_open()) co_return std::unexpected(lost(c));
    if (s.fin_requested || s.reset_here || s.closed) co_return std::unexpected(Error::stream_closed());
    if (data.empty()) co_return 0;
    if (s.buffered() < kSendBuffer) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), kSendBuffer - s.buffered()));
      s.append(data.data(), n);
      c.want_send(s);
      co_return n;
    }
    if (!co_await s.send_sig.wait()) co_return std::unexpected(Error::cancelled());
  }
}

Task<std::expected<void, Error>> SendStream::write_all(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await write(data);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return std::expected<void, Error>{};
}

std::expected<void, Error> SendStream::finish() {
  if (!state_) return std::unexpected(Error::stream_closed());
  StreamState& s = *state_;
  if (s.stop_code) return std::unexpected(Error::stream_stopped(*s.stop_code));
  if (!s.conn.is_open()) return std::unexpected(lost(s.conn));
  if (s.fin_requested || s.reset_here || s.closed) return std::unexpected(Error::stream_closed());
  s.fin_requested = true;
  s.conn.want_send(s);
  return {};
}

std::expected<void, Error> SendStream::reset(std::uint64_t code) {
  if (!state_) return std::unexpected(Error::stream_closed());
  StreamState& s = *state_;
  if (!s.conn.is_open()) return std::unexpected(lost(s.conn));
  if (s.reset_here || s.send_done || s.closed) return std::unexpected(Error::stream_closed());
  if (code >= (std::uint64_t{1} << 62)) code = 0;
  s.conn.reset_stream(s, code);
  return {};
}

Task<std::expected<std::optional<std::uint64_t>, Error>> SendStream::stopped() {
  if (!state_) co_return std::unexpected(Error::stream_closed());
  StreamState& s = *state_;
  auto keep = owner_;
  for (;;) {
    if (s.stop_code) co_return std::optional<std::uint64_t>(*s.stop_code);
    if (s.send_done) co_return std::optional<std::uint64_t>{};
    if (s.reset_here) co_return std::unexpected(Error::stream_closed());
    if (!s.conn.is_open()) co_return std::unexpected(lost(s.conn));
    if (!co_await s.send_sig.wait()) co_return std::unexpected(Error::cancelled());
  }
}

// --- RecvStream -------------------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<ConnOwner> owner, std::shared_ptr<StreamState> s)
    : owner_(std::move(owner)), state_(std::move(s)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    if (state_) state_->conn.stream_dropped_recv(*state_);
    owner_ = std::move(o.owner_);
    state_ = std::move(o.state_);
  }
  return *this;
}
RecvStream::~RecvStream() {
  if (state_) state_->conn.stream_dropped_recv(*state_);
}

std::int64_t RecvStream::id() const { return state_ ? state_->id : -1; }

Task<std::expected<std::optional<std::size_t>, Error>> RecvStream::read_some(std::span<std::uint8_t> buf) {
  if (!state_) co_return std::unexpected(Error::stream_closed());
  StreamState& s = *state_;
  auto keep = owner_;
  for (;;) {
    if (s.stopped_here) co_return std::unexpected(Error::stream_closed());
    if (!s.rbuf.empty()) {
      std::size_t n = 0;
      while (n < buf.size() && !s.rbuf.empty()) {
        auto& front = s.rbuf.front();
        std::size_t take = std::min(buf.size() - n, front.size() - s.rpos);
        std::memcpy(buf.data() + n, front.data() + s.rpos, take);
        n += take;
        s.rpos += take;
        if (s.rpos == front.size()) {
          s.rbuf.pop_front();
          s.rpos = 0;
        }
      }
      s.conn.stream_consumed(s, n);
      if (n > 0 || buf.empty()) co_return std::optional<std::size_t>(n);
    }
    // Data that arrived before a reset is not delivered: the peer gave the
    // stream up and its end is unknown.
    if (s.reset_code) co_return std::unexpected(Error::stream_reset(*s.reset_code));
    if (s.fin_received) {
      s.end_seen = true;
      co_return std::optional<std::size_t>{};
    }
    if (!s.conn.is_open()) co_return std::unexpected(lost(s.conn));
    if (s.closed) co_return std::unexpected(Error::stream_closed());
    if (buf.empty()) co_return std::optional<std::size_t>(0);
    if (!co_await s.recv_sig.wait()) co_return std::unexpected(Error::cancelled());
  }
}

Task<std::expected<std::size_t, Error>> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await read_some(buf.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (!*n) break;
    got += **n;
  }
  co_return got;
}

std::expected<void, Error> RecvStream::stop(std::uint64_t code) {
  if (!state_) return std::unexpected(Error::stream_closed());
  StreamState& s = *state_;
  if (!s.conn.is_open()) return std::unexpected(lost(s.conn));
  if (s.stopped_here || s.end_seen) return std::unexpected(Error::stream_closed());
  if (code >= (std::uint64_t{1} << 62)) code = 0;
  s.conn.stop_stream(s, code);
  return {};
}

// --- PathEvents -------------------------------------------------------------

PathEvents::PathEvents(std::shared_ptr<detail::PathEventQueue> q) : q_(std::move(q)) {}
PathEvents::PathEvents(PathEvents&&) noexcept = default;
PathEvents& PathEvents::operator=(PathEvents&&) noexcept = default;
PathEvents::~PathEvents() = default;

Task<std::optional<PathEvent>> PathEvents::next() {
  if (!q_) co_return std::nullopt;
  auto q = q_;
  for (;;) {
    if (q->missed > 0) {
      PathEvent e;
      e.kind = PathEventKind::missed;
      e.missed = std::exchange(q->missed, 0);
      co_return e;
    }
    if (!q->events.empty()) {
      PathEvent e = std::move(q->events.front());
      q->events.pop_front();
      co_return e;
    }
    if (q->ended) co_return std::nullopt;
    if (!co_await q->sig.wait()) co_return std::nullopt;
  }
}

// --- Connection -------------------------------------------------------------

Connection::Connection(std::shared_ptr<ConnOwner> owner) : owner_(std::move(owner)) {}

ConnCore& Connection::core() const { return *owner_->core; }
DeviceId Connection::peer() const { return core().peer; }
const std::string& Connection::alpn() const { return core().alpn; }
bool Connection::is_dialler() const { return core().dialler; }

namespace {

Task<std::expected<std::shared_ptr<StreamState>, Error>> open_stream(ConnCore& c, bool bidi) {
  for (;;) {
    if (!c.is_open()) co_return std::unexpected(lost(c));
    std::shared_ptr<StreamState> s;
    switch (c.try_open(bidi, s)) {
      case ConnCore::OpenResult::ok:
        co_return s;
      case ConnCore::OpenResult::failed:
        co_return std::unexpected(c.is_open() ? Error::stream_closed() : lost(c));
      case ConnCore::OpenResult::blocked:
        break;
    }
    if (!co_await c.open_sig.wait()) co_return std::unexpected(Error::cancelled());
  }
}

Task<std::expected<std::shared_ptr<StreamState>, Error>> next_incoming(ConnCore& c, bool bidi) {
  for (;;) {
    auto& q = bidi ? c.incoming_bi : c.incoming_uni;
    if (!q.empty() && c.is_open()) {
      auto s = std::move(q.front());
      q.pop_front();
      co_return s;
    }
    if (!c.is_open()) co_return std::unexpected(lost(c));
    if (!co_await c.accept_sig.wait()) co_return std::unexpected(Error::cancelled());
  }
}

}  // namespace

Task<std::expected<BiStream, Error>> Connection::open_bi() {
  auto keep = owner_;
  auto s = co_await open_stream(core(), true);
  if (!s) co_return std::unexpected(s.error());
  co_return BiStream{SendStream(keep, *s), RecvStream(keep, *s)};
}

Task<std::expected<SendStream, Error>> Connection::open_uni() {
  auto keep = owner_;
  auto s = co_await open_stream(core(), false);
  if (!s) co_return std::unexpected(s.error());
  co_return SendStream(keep, *s);
}

Task<std::expected<BiStream, Error>> Connection::accept_bi() {
  auto keep = owner_;
  auto s = co_await next_incoming(core(), true);
  if (!s) co_return std::unexpected(s.error());
  co_return BiStream{SendStream(keep, *s), RecvStream(keep, *s)};
}

Task<std::expected<RecvStream, Error>> Connection::accept_uni() {
  auto keep = owner_;
  auto s = co_await next_incoming(core(), false);
  if (!s) co_return std::unexpected(s.error());
  co_return RecvStream(keep, *s);
}

void Connection::close(std::uint64_t code, std::string_view reason) { core().close(code, reason); }

std::optional<CloseReason> Connection::close_reason() const {
  if (core().is_open()) return std::nullopt;
  return core().reason();
}

namespace {

Task<Closed> wait_closed(std::shared_ptr<ConnCore> c) {
  while (c->is_open()) {
    bool woken = co_await c->state_sig.wait();
    if (!woken) break;
  }
  Closed out;
  if (c->reason()) out.reason = *c->reason();
  out.stats = c->stats();
  co_return out;
}

}  // namespace

Task<Closed> Connection::closed() const { return wait_closed(owner_->core); }

ConnectionStats Connection::stats() const { return core().stats(); }
PathList Connection::paths() const { return core().paths(); }
PathEvents Connection::path_events() const { return PathEvents(core().subscribe()); }

WeakConnection Connection::weak() const {
  WeakConnection w;
  w.owner_ = owner_;
  w.core_ = owner_->core;
  return w;
}

std::optional<Connection> WeakConnection::upgrade() const {
  auto o = owner_.lock();
  if (!o || !o->core->is_open()) return std::nullopt;
  return Connection(std::move(o));
}

Task<std::optional<Closed>> WeakConnection::closed() const {
  auto c = core_.lock();
  if (!c || !c->is_open()) co_return std::nullopt;
  co_return co_await wait_closed(std::move(c));
}

}  // namespace qor_quic
