/*
 * Carries a session's control messages in both directions and brings connections to an orderly
 * end. A reader task queues incoming frames in a FrameRx; Session::recv takes them out, absorbs
 * clock warnings and shows the rest to the RemovalSink before the caller sees them. The fatal and
 * the polite endings both write a last message and then go through finish_and_close, which gives
 * the peer time to read it. guard_streams runs beside this and refuses extra streams until the
 * guard is lifted.
 */
#include "qor/net/session/session.hpp"

#include <variant>

#include "log_target.hpp"
#include "qor/async/select.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/frame/frame.hpp"
#include "qor/net/pathcount/quic_link.hpp"
#include "qor/record/formats/body.hpp"

namespace qor_net::session {

namespace asio = qor_async::asio;

namespace {

// The wire code with which guarded streams are refused (not_ready).
constexpr std::uint64_t kGuardCode = 5;

}  // namespace

// ---- the reader's receiving end ----

FrameRx::~FrameRx() {
  // Wakes whoever waits on gone_, since nothing will be received here any more. The check covers
  // an object that holds no gone_.
  if (gone_) gone_->notify.notify_one();
}

// Two layers of result: an empty optional means the queue has ended, while an error inside it is a
// frame that failed.
asio::awaitable<std::optional<std::expected<qor_cbor::Map, frame::FrameError>>> FrameRx::recv() {
  auto item = co_await rx_.recv();
  if (!item) co_return std::nullopt;
  co_return std::move(item->result);  // the room goes back with the item
}

// Does not wait. Unlike recv it hands over the whole item, so the caller holds the item's room
// until it lets go of it.
std::optional<ReaderItem> FrameRx::try_take() {
  auto item = rx_.try_recv();
  if (!item) return std::nullopt;
  return std::move(*item);
}

void detail::log_stayed_full(std::chrono::seconds waited) {
  qor_applog::warn(kTarget,
                   "a control stream's queue stayed full: this side took no message; the stream "
                   "is given up",
                   {qor_applog::num("waited_s", waited.count())});
}

FrameRx spawn_reader(const qor_async::asio::any_io_executor& ex, qor_quic::RecvStream stream,
                     qor_clock::SharedClock clock) {
  return spawn_reader_with(ex, std::move(stream), kReaderRoom, kRoomWait, std::move(clock));
}

// ---- the session ----

Session::Session(PeerInfo peer, qor_quic::Connection conn, qor_quic::SendStream control, FrameRx rx,
                 codes::Alpn alpn, codes::PathClass path, bool dialled,
                 qor_clock::SharedClock clock, std::optional<RemovalSink> removals)
    : peer_(std::move(peer)),
      conn_(std::move(conn)),
      control_(std::move(control)),
      rx_(std::move(rx)),
      alpn_(alpn),
      path_(path),
      dialled_(dialled),
      clock_(std::move(clock)),
      removals_(std::move(removals)) {}

// A moved-from optional stays engaged, so removals_ is exchanged for nullopt. Otherwise the
// destructor of the emptied session would go on to drain a queue it no longer owns.
Session::Session(Session&& o) noexcept
    : peer_(std::move(o.peer_)),
      conn_(std::move(o.conn_)),
      control_(std::move(o.control_)),
      rx_(std::move(o.rx_)),
      alpn_(o.alpn_),
      path_(o.path_),
      dialled_(o.dialled_),
      clock_warned_(o.clock_warned_),
      ended_(o.ended_),
      clock_(std::move(o.clock_)),
      removals_(std::exchange(o.removals_, std::nullopt)) {}

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    peer_ = std::move(o.peer_);
    conn_ = std::move(o.conn_);
    control_ = std::move(o.control_);
    rx_ = std::move(o.rx_);
    alpn_ = o.alpn_;
    path_ = o.path_;
    dialled_ = o.dialled_;
    clock_warned_ = o.clock_warned_;
    ended_ = o.ended_;
    clock_ = std::move(o.clock_);
    removals_ = std::exchange(o.removals_, std::nullopt);
  }
  return *this;
}

// Messages still queued when the session ends are shown to the sink, so a removal that arrived but
// was never received is still stored. Draining stops at the first failed frame or when the queue
// is empty, and never waits.
Session::~Session() {
  auto sink = std::exchange(removals_, std::nullopt);
  if (!sink) return;
  while (auto item = rx_.try_take()) {
    if (!item->result) break;
    // The room goes back before the look, so it is not held while the record is at work.
    item->room.reset();
    sink->look(peer_.device, *item->result);
  }
}

// Provisional peers are left out of the ledger.
void meter_member(const asio::any_io_executor& ex, const node::NodeCtx& ctx,
                  const Session& session) {
  if (session.peer().admission == Admission::Provisional) return;
  pathcount::meter_connection(ex, session.connection(), session.peer().device, ctx.ledger,
                              ctx.clock);
}

// Asks the connection for its path now, whereas path_ keeps the class given at construction.
codes::PathClass Session::live_path() const { return endpoint::live_path(conn_); }

asio::awaitable<std::expected<void, NetError>> Session::send(const qor_cbor::Map& message) {
  auto written = co_await frame::write_frame(control_, message);
  if (!written) co_return std::unexpected(NetError::from(std::move(written.error())));
  co_return std::expected<void, NetError>{};
}

// Gives a message, an empty optional at the end of the stream, or an error. An error is reported
// once: ended_ is set with it, and later calls return the empty optional without touching the
// queue.
asio::awaitable<std::expected<std::optional<qor_cbor::Map>, NetError>> Session::recv() {
  using Result = std::expected<std::optional<qor_cbor::Map>, NetError>;
  for (;;) {
    if (ended_) co_return Result{std::nullopt};
    auto item = co_await rx_.recv();
    if (!item) {
      ended_ = true;
      co_return Result{std::nullopt};
    }
    if (!*item) {
      ended_ = true;
      co_return std::unexpected(NetError::from(std::move(item->error())));
    }
    // A clock warning is consumed here and the loop goes on to the next message, so callers never
    // have to handle it.
    if (is_clock_warning(**item)) {
      qor_applog::warn(kTarget, "the peer says our clocks differ by more than 24 hours",
                       {qor_applog::text("peer", peer_.device.short_text())});
      clock_warned_ = true;
      continue;
    }
    // The look comes before the return, so a removal is stored even if the caller ignores the
    // message. The message is still handed on.
    if (removals_) removals_->look(peer_.device, **item);
    co_return Result{std::move(**item)};
  }
}

asio::awaitable<std::expected<std::optional<qor_cbor::Map>, NetError>> Session::recv_within(
    std::chrono::nanoseconds limit, std::string_view what) {
  // The receive that loses the race takes nothing: a message that comes
  // later stays queued.
  auto r = co_await qor_async::select(recv(), qor_async::sleep(clock_, limit));
  // One limit covers the whole recv, so clock warnings absorbed inside it do not extend the time.
  if (r.index() == 1) co_return std::unexpected(NetError::no_answer(std::string(what)));
  co_return std::get<0>(std::move(r));
}

// Sends an Error that is not fatal, and the session stays open. For unknown_message the number is
// repeated in the details: 99 gives {5: 99}.
asio::awaitable<std::expected<void, NetError>> Session::send_error(
    codes::ErrorCode code, std::optional<std::uint64_t> number) {
  msg::ErrorMsg e(code, false);
  e.number = number;
  if (code == codes::ErrorCode::unknown_message && number) {
    e.details = qor_cbor::Map{}.with(5u, *number);
  }
  co_return co_await send(e.to_map());
}

// Takes the session by value and so uses it up. The connection and stream are moved out, but the
// queue and sink stay behind, and the destructor still looks through what was queued.
asio::awaitable<void> Session::fail(Session session, codes::ErrorCode code, std::string message) {
  co_await send_fatal(std::move(session.conn_), std::move(session.control_), code, message,
                      session.clock_);
}

// The result of writing the Bye is ignored, because the connection is to be closed even if the
// peer can no longer be told.
asio::awaitable<void> Session::close(Session session, codes::ErrorCode code) {
  msg::Bye bye;
  bye.code = code;
  (void)co_await frame::write_frame(session.control_, bye.to_map());
  co_await finish_and_close(std::move(session.conn_), std::move(session.control_), code.code(),
                            session.clock_);
}

// ---- ends on a bare connection ----

std::string cut_error_text(std::string_view text) {
  // Cuts at whichever limit comes first, characters or bytes, and on a character boundary: if one
  // byte is left and the next character needs two, that character is left out.
  std::size_t chars = 0;
  std::size_t end = 0;
  while (end < text.size() && chars < kErrorTextChars) {
    const auto lead = static_cast<unsigned char>(text[end]);
    // The UTF-8 length is taken from the lead byte alone: 0x41 gives 1, 0xC3 gives 2, 0xE2 gives 3
    // and 0xF0 gives 4. Following bytes are not examined.
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // Text that ends inside a character is clamped here, so end cannot pass the size.
    len = std::min(len, text.size() - end);
    if (end + len > kErrorTextBytes) break;
    end += len;
    ++chars;
  }
  return std::string(text.substr(0, end));
}

asio::awaitable<void> finish_and_close(qor_quic::Connection conn, qor_quic::SendStream send,
                                       std::uint64_t code, qor_clock::SharedClock clock) {
  (void)send.finish();
  (void)co_await qor_async::timeout(clock, kFinishWait, send.stopped());
  // Closing a QUIC connection can discard stream data still under way, hence the finish and the
  // wait above. The wait is bounded by kFinishWait, and the close follows whatever its outcome.
  conn.close(close_code(code), "");
}

// The message is only viewed, so its text must live until this coroutine has copied it; fail keeps
// its own string for that.
asio::awaitable<void> send_fatal(qor_quic::Connection conn, qor_quic::SendStream send,
                                 codes::ErrorCode code, std::string_view message,
                                 qor_clock::SharedClock clock) {
  msg::ErrorMsg e(code, true);
  if (!message.empty()) e.message = cut_error_text(message);
  (void)co_await frame::write_frame(send, e.to_map());
  co_await finish_and_close(std::move(conn), std::move(send), code.code(), std::move(clock));
}

asio::awaitable<void> send_removed(qor_quic::Connection conn, qor_quic::SendStream send,
                                   const shared::SharedRecord& record, const DeviceId& device,
                                   qor_clock::SharedClock clock) {
  msg::ErrorMsg e(codes::ErrorCode::device_removed, true);
  // The bytes are copied out inside the read, so they stay valid during the writes below. With no
  // applied removal the Error goes out without details.
  const auto entry = record.read([&](const FamilyRecord& r) { return removal_entry(r, device); });
  if (entry) {
    e.details = qor_cbor::Map{}.with(6u, qor_cbor::Value(std::span<const std::uint8_t>(*entry)));
  }
  (void)co_await frame::write_frame(send, e.to_map());
  co_await finish_and_close(std::move(conn), std::move(send),
                            codes::ErrorCode::device_removed.code(), std::move(clock));
}

// Considers only applied removals of this device and returns a copy of the bytes of the latest
// one, or nothing if there is none.
std::optional<std::vector<std::uint8_t>> removal_entry(const FamilyRecord& record,
                                                       const DeviceId& device) {
  const qor_record::entry::Entry* newest = nullptr;
  for (const auto& e : record.all_entries()) {
    if (e.type() != qor_record::body::code::kDeviceRemoved) continue;
    const auto removed = e.body().get_fixed<32>(qor_cbor::Value(0u));
    if (!removed || DeviceId{*removed} != device || !record.is_applied(e)) continue;
    // The fold's order, whose last tie-break is the entry hash: every
    // device names the same entry, whoever wrote the removals.
    if (newest == nullptr ||
        qor_record::entry::OrderKey::by_hash(*newest) < qor_record::entry::OrderKey::by_hash(e))
      newest = &e;
  }
  if (newest == nullptr) return std::nullopt;
  return std::vector<std::uint8_t>(newest->bytes().begin(), newest->bytes().end());
}

// ---- the stream guard ----

namespace {

// Runs until it is told to stop or an accept fails. Streams are accepted in order to be refused,
// which lets the opener see the code instead of waiting.
asio::awaitable<void> guard(qor_async::oneshot::Receiver<std::monostate> stop,
                            qor_quic::Connection conn) {
  for (;;) {
    auto r = co_await qor_async::select(stop.recv(), conn.accept_uni(), conn.accept_bi());
    switch (r.index()) {
      case 0: co_return;
      case 1: {
        auto uni = std::get<1>(std::move(r));
        if (!uni) co_return;
        (void)uni->stop(kGuardCode);
        break;
      }
      // A bidirectional stream has two halves, and both must be ended: stop for what the peer
      // sends, reset for what it would read.
      default: {
        auto bi = std::get<2>(std::move(r));
        if (!bi) co_return;
        (void)bi->recv.stop(kGuardCode);
        (void)bi->send.reset(kGuardCode);
        break;
      }
    }
  }
}

}  // namespace

StreamGuard guard_streams(const asio::any_io_executor& ex, qor_quic::Connection conn) {
  auto [tx, rx] = qor_async::oneshot::channel<std::monostate>();
  auto task = qor_async::spawn(ex, guard(std::move(rx), std::move(conn)));
  return StreamGuard(std::move(tx), std::move(task));
}

// Waiting for the task matters: once this returns, the guard can no longer take a stream meant for
// the code that follows.
asio::awaitable<void> StreamGuard::lift() {
  (void)stop_.send(std::monostate{});
  (void)co_await task_.join();
}

}  // namespace qor_net::session
