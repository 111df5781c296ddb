// The public handles of connections and streams. Each waiting operation runs
// as a small coroutine on the endpoint's strand; the synchronous ones post
// their work there, so a handle may be used from any thread.

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "core.hpp"

namespace qor_quic {

using detail::ConnCore;
using detail::ConnOwner;
using detail::on_strand;
using detail::StreamState;
namespace asio = boost::asio;

namespace {

using Stream = std::shared_ptr<StreamState>;
using Core = std::shared_ptr<ConnCore>;

// Turns the recorded close reason into an error. When none is recorded, it falls back to
// closed_here with code 0 and empty text, so callers get a well-formed connection_lost either way.
Error lost(const ConnCore& c) {
  auto r = c.reason();
  return Error::connection_lost(r ? *r : CloseReason{CloseKind::closed_here, 0, {}});
}

// A stream refers to its connection without owning it. Work that is posted for later needs this
// owning pointer, or the core could be gone when it runs.
Core core_of(const StreamState& s) { return s.conn.shared_from_this(); }

// Takes as much as fits under the send cap and returns that count, which may be less than was
// offered. It waits only when the buffer is full. A wake does not say what changed, so each one
// restarts all the checks from the top.
Task<std::expected<std::size_t, Error>> write_on(Stream st, std::span<const std::uint8_t> data) {
  StreamState& s = *st;
  for (;;) {
    ConnCore& c = s.conn;
    // Tested before the connection, so a stop by the peer is still reported as such after the
    // connection has gone. A stop without a stored code reads as 0.
    if (s.peer_stopped) co_return std::unexpected(Error::stream_stopped(s.stop_code.value_or(0)));
    if (!c.is_open()) co_return std::unexpected(lost(c));
    if (s.fin_requested || s.reset_here || s.closed)
      co_return std::unexpected(Error::stream_closed());
    // An empty write still reports a dead stream through the checks above, but must not wait for
    // room it does not need.
    if (data.empty()) co_return std::size_t{0};
    const std::uint64_t cap = c.send_cap();
    if (s.buffered() < cap) {
      // With a cap of 1000, 900 bytes buffered and 300 offered, n is 100 and the caller keeps the
      // other 200. The test above keeps the subtraction from wrapping.
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), cap - s.buffered()));
      s.append(data.data(), n);
      c.want_send(s);
      co_return n;
    }
    bool woken = co_await s.send_sig.wait();
    if (!woken) co_return std::unexpected(Error::cancelled());
  }
}

// Repeats write_on until the span is used up. On an error, the number of bytes already accepted is
// not reported. Empty data succeeds without looking at the stream at all.
Task<std::expected<void, Error>> write_all_on(Stream st, std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    auto n = co_await write_on(st, data);
    if (!n) co_return std::unexpected(n.error());
    data = data.subspan(*n);
  }
  co_return std::expected<void, Error>{};
}

// Yields the peer's stop code, or an empty optional once sending is done without a stop. Both
// outcomes are tested before the connection, so a settled answer is not hidden by a later
// connection loss.
Task<std::expected<std::optional<std::uint64_t>, Error>> stopped_on(Stream st) {
  StreamState& s = *st;
  for (;;) {
    if (s.peer_stopped) co_return std::optional<std::uint64_t>(s.stop_code.value_or(0));
    if (s.send_done) co_return std::optional<std::uint64_t>{};
    if (s.reset_here) co_return std::unexpected(Error::stream_closed());
    if (!s.conn.is_open()) co_return std::unexpected(lost(s.conn));
    if (s.closed) co_return std::unexpected(Error::stream_closed());
    bool woken = co_await s.send_sig.wait();
    if (!woken) co_return std::unexpected(Error::cancelled());
  }
}

// Lends a waiting reader's buffer to its stream for the length of a wait.
class Lend {
 public:
  // A stream has a single lent slot, so only one read may be waiting on it at a time. Clearing
  // lent_got here keeps a count from an earlier wait out of this one.
  Lend(StreamState& s, std::span<std::uint8_t> buf) : s_(s) {
    s_.lent = buf.data();
    s_.lent_cap = buf.size();
    s_.lent_got = 0;
  }
  ~Lend() {
    s_.lent = nullptr;
    s_.lent_cap = 0;
  }
  // The destructor of a copy would take the buffer back while the first wait was still using it.
  Lend(const Lend&) = delete;
  Lend& operator=(const Lend&) = delete;

 private:
  StreamState& s_;
};

// Returns a byte count, an empty optional at the end of the stream, or an error. Buffered bytes
// and the end are looked at before the connection, so what has already arrived can still be read
// after the connection closes.
Task<std::expected<std::optional<std::size_t>, Error>> read_on(Stream st,
                                                               std::span<std::uint8_t> buf) {
  StreamState& s = *st;
  for (;;) {
    if (s.stopped_here) co_return std::unexpected(Error::stream_closed());
    if (s.rbuffered > 0) {
      std::size_t n = s.take_received(buf.data(), buf.size());
      s.conn.stream_consumed(s, n);
      // A take of zero bytes into a non-empty buffer is not returned, since 0 would look like
      // progress. Control falls through to the end and error checks and then to the wait.
      if (n > 0 || buf.empty()) co_return std::optional<std::size_t>(n);
    }
    // Bytes that arrived before a reset are dropped with it: the peer gave
    // the stream up and where it would have ended is unknown.
    if (s.reset_code) co_return std::unexpected(Error::stream_reset(*s.reset_code));
    if (s.fin_received) {
      // Records that the reader has been told of the end, which turns a later stop() into a no-op
      // on the strand.
      s.end_seen = true;
      co_return std::optional<std::size_t>{};
    }
    if (!s.conn.is_open()) co_return std::unexpected(lost(s.conn));
    if (s.closed) co_return std::unexpected(Error::stream_closed());
    // Without this an empty buffer would wait for bytes it cannot hold.
    if (buf.empty()) co_return std::optional<std::size_t>(0);
    bool woken = false;
    std::size_t got = 0;
    {
      // Taken back however the wait ends, the task's end included.
      Lend lend(s, buf);
      woken = co_await s.recv_sig.wait();
      // While the wait lasts, bytes can be put straight into the caller's buffer. If 40 land in a
      // buffer of 100, got is 40 and the read returns them without calling take_received.
      got = std::exchange(s.lent_got, 0);
    }
    // Bytes that reached the buffer are the reader's, even when the wait
    // itself was cancelled: they left the stream.
    if (got > 0) {
      s.conn.stream_consumed(s, got);
      co_return std::optional<std::size_t>(got);
    }
    // A wake without bytes may mean an end, a reset or a lost connection, so the loop goes round
    // to find out which.
    if (!woken) co_return std::unexpected(Error::cancelled());
  }
}

// The end of the stream is not an error here but gives a short count: a buffer of 10 that gets 6
// bytes and then the end returns 6. Callers must compare the count with the size. An error
// discards the count of bytes already placed in the buffer.
Task<std::expected<std::size_t, Error>> read_exact_on(Stream st, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await read_on(st, buf.subspan(got));
    if (!n) co_return std::unexpected(n.error());
    if (!*n) break;
    got += **n;
  }
  co_return got;
}

// Retries try_open until it succeeds or fails for good; only a blocked result waits.
Task<std::expected<Stream, Error>> open_on(Core c, bool bidi) {
  for (;;) {
    if (!c->is_open()) co_return std::unexpected(lost(*c));
    Stream s;
    switch (c->try_open(bidi, s)) {
      case ConnCore::OpenResult::ok: co_return s;
      case ConnCore::OpenResult::failed:
        // The result alone does not tell why opening failed, so the connection's state picks the
        // error.
        co_return std::unexpected(c->is_open() ? Error::stream_closed() : lost(*c));
      // Leaves the switch, not the loop, and so reaches the wait below.
      case ConnCore::OpenResult::blocked: break;
    }
    bool woken = co_await c->open_sig.wait();
    if (!woken) co_return std::unexpected(Error::cancelled());
  }
}

// Hands out queued streams in order of arrival. Once the connection is closed, streams still in
// the queue are no longer given out and the caller gets the loss instead.
Task<std::expected<Stream, Error>> accept_on(Core c, bool bidi) {
  for (;;) {
    auto& q = bidi ? c->incoming_bi : c->incoming_uni;
    if (!q.empty() && c->is_open()) {
      auto s = std::move(q.front());
      q.pop_front();
      c->stream_accepted(*s);
      co_return s;
    }
    if (!c->is_open()) co_return std::unexpected(lost(*c));
    // Both directions share this signal, so a wake may be for the other kind of stream; the loop
    // then finds its own queue empty and waits again.
    bool woken = co_await c->accept_sig.wait();
    if (!woken) co_return std::unexpected(Error::cancelled());
  }
}

// A cancelled wait also ends here with a result rather than an error. The statistics are then
// those so far, and the reason keeps its default if none is recorded.
Task<Closed> closed_on(Core c) {
  while (c->is_open()) {
    bool woken = co_await c->state_sig.wait();
    if (!woken) break;
  }
  Closed out;
  if (auto r = c->reason()) out.reason = *r;
  out.stats = c->stats();
  co_return out;
}

}  // namespace

// --- SendStream -------------------------------------------------------------

SendStream::SendStream(std::shared_ptr<ConnOwner> owner, std::shared_ptr<StreamState> s)
    : owner_(std::move(owner)), state_(std::move(s)) {}
// Moving empties the source's pointers. Its state_ is then null, which is how its destructor knows
// there is nothing to drop.
SendStream::SendStream(SendStream&&) noexcept = default;

namespace {
// Stream state belongs to the strand, so the drop is posted rather than done in the caller's
// thread. The captured owner keeps the connection held until the drop has run. The core is fetched
// first because the lambda takes s away.
void drop_send(std::shared_ptr<ConnOwner> owner, Stream s) {
  Core c = core_of(*s);
  asio::post(c->executor(),
             [owner = std::move(owner), s = std::move(s), c] { c->stream_dropped_send(*s); });
}
void drop_recv(std::shared_ptr<ConnOwner> owner, Stream s) {
  Core c = core_of(*s);
  asio::post(c->executor(),
             [owner = std::move(owner), s = std::move(s), c] { c->stream_dropped_recv(*s); });
}
}  // namespace

// The stream held so far is dropped before the new one is taken over. Without the self test, a
// move onto itself would drop its own stream.
SendStream& SendStream::operator=(SendStream&& o) noexcept {
  if (this != &o) {
    if (state_) drop_send(std::move(owner_), std::move(state_));
    owner_ = std::move(o.owner_);
    state_ = std::move(o.state_);
    finished_ = o.finished_;
  }
  return *this;
}
SendStream::~SendStream() {
  if (state_) drop_send(std::move(owner_), std::move(state_));
}

std::int64_t SendStream::id() const { return state_ ? state_->id : -1; }

Task<std::expected<std::size_t, Error>> SendStream::write(std::span<const std::uint8_t> data) {
  if (!state_) co_return std::unexpected(Error::stream_closed());
  // This copy lives in the coroutine frame, so the connection stays owned while the write waits
  // even if the handle goes away. The caller's data must stay valid until the task ends, as only a
  // span is passed on.
  auto keep = owner_;
  co_return co_await on_strand(state_->conn.executor(), write_on(state_, data));
}

Task<std::expected<void, Error>> SendStream::write_all(std::span<const std::uint8_t> data) {
  if (!state_) co_return std::unexpected(Error::stream_closed());
  auto keep = owner_;
  co_return co_await on_strand(state_->conn.executor(), write_all_on(state_, data));
}

// Success means the request was queued, not that the end has been sent. The flag is set only after
// the connection check, so a failed call does not use it up.
std::expected<void, Error> SendStream::finish() {
  if (!state_ || finished_) return std::unexpected(Error::stream_closed());
  Core c = core_of(*state_);
  if (!c->is_open()) return std::unexpected(lost(*c));
  finished_ = true;
  asio::post(c->executor(), [c, s = state_] {
    // Checked again on the strand, because the stream may have been reset, stopped or closed
    // between the call and this point.
    if (s->fin_requested || s->reset_here || s->peer_stopped || s->closed) return;
    s->fin_requested = true;
    c->want_send(*s);
  });
  return {};
}

std::expected<void, Error> SendStream::reset(std::uint64_t code) {
  if (!state_ || reset_) return std::unexpected(Error::stream_closed());
  Core c = core_of(*state_);
  if (!c->is_open()) return std::unexpected(lost(*c));
  // QUIC carries application error codes as integers below 2^62. A code of 2^62 or more is sent as
  // 0, while 2^62 - 1 goes through unchanged.
  if (code >= (std::uint64_t{1} << 62)) code = 0;
  reset_ = true;
  asio::post(c->executor(), [c, s = state_, code] {
    // A requested finish does not prevent a reset; only a completed send does. A reset may
    // therefore follow finish() while data is still on its way.
    if (s->reset_here || s->send_done || s->closed) return;
    c->reset_stream(*s, code);
  });
  return {};
}

Task<std::expected<std::optional<std::uint64_t>, Error>> SendStream::stopped() {
  if (!state_) co_return std::unexpected(Error::stream_closed());
  auto keep = owner_;
  co_return co_await on_strand(state_->conn.executor(), stopped_on(state_));
}

// --- RecvStream -------------------------------------------------------------

RecvStream::RecvStream(std::shared_ptr<ConnOwner> owner, std::shared_ptr<StreamState> s)
    : owner_(std::move(owner)), state_(std::move(s)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
// Works like the sending side but drops only the receiving half, so the two handles of a
// bidirectional stream let go of their shared state separately.
RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    if (state_) drop_recv(std::move(owner_), std::move(state_));
    owner_ = std::move(o.owner_);
    state_ = std::move(o.state_);
    stopped_ = o.stopped_;
  }
  return *this;
}
RecvStream::~RecvStream() {
  if (state_) drop_recv(std::move(owner_), std::move(state_));
}

std::int64_t RecvStream::id() const { return state_ ? state_->id : -1; }

Task<std::expected<std::optional<std::size_t>, Error>> RecvStream::read_some(
    std::span<std::uint8_t> buf) {
  if (!state_) co_return std::unexpected(Error::stream_closed());
  // Holds the connection for the length of the wait. The buffer must outlive the task too, since
  // arriving bytes may be written into it during the wait.
  auto keep = owner_;
  co_return co_await on_strand(state_->conn.executor(), read_on(state_, buf));
}

Task<std::expected<std::size_t, Error>> RecvStream::read_exact(std::span<std::uint8_t> buf) {
  if (!state_) co_return std::unexpected(Error::stream_closed());
  auto keep = owner_;
  co_return co_await on_strand(state_->conn.executor(), read_exact_on(state_, buf));
}

std::expected<void, Error> RecvStream::stop(std::uint64_t code) {
  if (!state_ || stopped_) return std::unexpected(Error::stream_closed());
  Core c = core_of(*state_);
  if (!c->is_open()) return std::unexpected(lost(*c));
  if (code >= (std::uint64_t{1} << 62)) code = 0;
  stopped_ = true;
  asio::post(c->executor(), [c, s = state_, code] {
    // Stopping is pointless once the reader has seen the end. An end that has arrived but has not
    // been read does not count.
    if (s->stopped_here || s->end_seen) return;
    c->stop_stream(*s, code);
  });
  return {};
}

// --- PathEvents -------------------------------------------------------------

PathEvents::PathEvents(std::shared_ptr<detail::PathEventQueue> q) : q_(std::move(q)) {}
PathEvents::PathEvents(PathEvents&&) noexcept = default;
PathEvents& PathEvents::operator=(PathEvents&&) noexcept = default;
PathEvents::~PathEvents() = default;

namespace {

// Missed events come first, folded into one event with their count, then the queued ones, and the
// end only after the queue is empty. With 3 missed and 2 queued on an ended queue, the calls give
// one event carrying 3, the two events, then nothing. Cancelling also gives nothing.
Task<std::optional<PathEvent>> next_event(std::shared_ptr<detail::PathEventQueue> q) {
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
    bool woken = co_await q->sig.wait();
    if (!woken) co_return std::nullopt;
  }
}

}  // namespace

Task<std::optional<PathEvent>> PathEvents::next() {
  if (!q_) co_return std::nullopt;
  co_return co_await on_strand(q_->executor, next_event(q_));
}

// --- Connection -------------------------------------------------------------

Connection::Connection(std::shared_ptr<ConnOwner> owner) : owner_(std::move(owner)) {}

// Needs a connection that still has its owner; a moved-from handle must not get here.
ConnCore& Connection::core() const { return *owner_->core; }
DeviceId Connection::peer() const { return core().peer; }
const std::string& Connection::alpn() const { return core().alpn; }
bool Connection::is_dialler() const { return core().dialler; }

Task<std::expected<BiStream, Error>> Connection::open_bi() {
  auto keep = owner_;
  auto s = co_await on_strand(core().executor(), open_on(owner_->core, true));
  if (!s) co_return std::unexpected(s.error());
  // Both halves get the same stream state and each holds the owner, so either one keeps the
  // connection owned after the Connection handle is gone.
  BiStream bi;
  bi.send = SendStream(keep, *s);
  bi.recv = RecvStream(keep, *s);
  co_return bi;
}

Task<std::expected<SendStream, Error>> Connection::open_uni() {
  auto keep = owner_;
  auto s = co_await on_strand(core().executor(), open_on(owner_->core, false));
  if (!s) co_return std::unexpected(s.error());
  co_return SendStream(keep, *s);
}

Task<std::expected<BiStream, Error>> Connection::accept_bi() {
  auto keep = owner_;
  auto s = co_await on_strand(core().executor(), accept_on(owner_->core, true));
  if (!s) co_return std::unexpected(s.error());
  BiStream bi;
  bi.send = SendStream(keep, *s);
  bi.recv = RecvStream(keep, *s);
  co_return bi;
}

Task<std::expected<RecvStream, Error>> Connection::accept_uni() {
  auto keep = owner_;
  auto s = co_await on_strand(core().executor(), accept_on(owner_->core, false));
  if (!s) co_return std::unexpected(s.error());
  co_return RecvStream(keep, *s);
}

// The text is copied because the caller's view may be invalid by the time the posted work runs.
void Connection::close(std::uint64_t code, std::string_view reason) {
  asio::post(core().executor(),
             [c = owner_->core, code, r = std::string(reason)] { c->close(code, r); });
}

std::optional<CloseReason> Connection::close_reason() const {
  if (core().is_open()) return std::nullopt;
  return core().reason();
}

// Holds the core but not the owner, unlike the stream operations, so waiting for the close does
// not itself keep the connection owned.
Task<Closed> Connection::closed() const {
  auto c = owner_->core;
  co_return co_await on_strand(c->executor(), closed_on(c));
}

ConnectionStats Connection::stats() const { return core().stats(); }
PathList Connection::paths() const { return core().paths(); }
PathEvents Connection::path_events() const { return PathEvents(core().subscribe()); }

// Keeps two weak references: the owner for upgrade(), and the core for closed(), which can work
// without an owner.
WeakConnection Connection::weak() const {
  WeakConnection w;
  w.owner_ = owner_;
  w.core_ = owner_->core;
  return w;
}

// Fails both when the last owner has gone and when the connection is already closed but still
// owned.
std::optional<Connection> WeakConnection::upgrade() const {
  auto o = owner_.lock();
  if (!o || !o->core->is_open()) return std::nullopt;
  return Connection(std::move(o));
}

// Gives nothing if the connection is gone or already closed at the call; only a close awaited from
// here yields a result. The wait holds the core, not an owner.
Task<std::optional<Closed>> WeakConnection::closed() const {
  auto c = core_.lock();
  if (!c || !c->is_open()) co_return std::nullopt;
  Closed r = co_await on_strand(c->executor(), closed_on(c));
  co_return r;
}

}  // namespace qor_quic
