/*
 * Runs record exchanges for the dialling and the accepting side. Both put a session's port into a
 * RecordExchange and run a first round. After it the dialling side returns a report and may leave
 * a live phase running in a task of its own, while the accepting side stays in the live phase
 * itself. The set live_with in the context, guarded by its mutex, holds the peers that have such a
 * task, so that a node dials no second live phase with the same peer.
 */
#include "record_ops.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "qor/applog/event.hpp"
#include "qor/async/task.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/session/dial.hpp"
#include "record_port_seam.hpp"

namespace qor_net::node {

namespace asio = qor_async::asio;
using codes::ErrorCode;
using recordsync::RecordExchange;
using recordsync::RecordSyncReport;
using recordsync::SessionPort;

namespace {

constexpr std::string_view kRecordTarget = "qor_net::node";

bool removed(const NodeCtx& ctx, const DeviceId& peer) {
  return ctx.record.read([&](const qor_record::record::FamilyRecord& r) {
    return r.state().removal(peer).has_value();
  });
}

void round_done(NodeCtx& ctx) {
  const auto now = ctx.clock->monotonic();
  std::lock_guard lock(ctx.last_round_mu);
  ctx.last_round = now;
}

bool closed_here(const error::NetError& e) {
  return e.kind() == error::NetError::Kind::frame && e.frame_error() &&
         e.frame_error()->kind() == frame::FrameError::Kind::closed_here;
}

std::mutex& wrap_mu() {
  static std::mutex mu;
  return mu;
}
// Read and written with wrap_mu held.
detail::RecordPortWrap& wrap_slot() {
  static detail::RecordPortWrap wrap;
  return wrap;
}

// The wrapper is copied under the lock and run outside it, so the lock is not held while foreign
// code runs. A conversation already accepted keeps the port it was given.
std::unique_ptr<recordsync::MessagePort> accepted_port(session::Session session) {
  std::unique_ptr<recordsync::MessagePort> port = std::make_unique<SessionPort>(std::move(session));
  detail::RecordPortWrap wrap;
  {
    std::lock_guard lock(wrap_mu());
    wrap = wrap_slot();
  }
  return wrap ? wrap(std::move(port)) : std::move(port);
}

// The peer's place among the live conversations this node dialled, held
// by the conversation's task from before it is spawned to its end.
class LivePlace {
 public:
  // None when a live conversation with the peer runs already.
  static std::optional<LivePlace> take(const std::shared_ptr<NodeCtx>& ctx, const DeviceId& peer) {
    std::lock_guard lock(ctx->live_with_mu);
    // insert reports false for a peer already in the set. No place is made then, so this attempt
    // cannot erase the running conversation's entry.
    if (!ctx->live_with.insert(peer).second) return std::nullopt;
    return LivePlace(ctx, peer);
  }
  // A moved-from place holds no node and gives nothing back.
  LivePlace(LivePlace&&) noexcept = default;
  LivePlace(const LivePlace&) = delete;
  LivePlace& operator=(const LivePlace&) = delete;
  LivePlace& operator=(LivePlace&&) = delete;
  ~LivePlace() {
    const auto ctx = ctx_.lock();
    if (!ctx) return;
    std::lock_guard lock(ctx->live_with_mu);
    ctx->live_with.erase(peer_);
  }

 private:
  LivePlace(const std::shared_ptr<NodeCtx>& ctx, DeviceId peer) : ctx_(ctx), peer_(peer) {}
  // Weak: the place must not keep a node that was shut down.
  std::weak_ptr<NodeCtx> ctx_;
  DeviceId peer_;
};

// The place is a parameter so that the coroutine's frame owns it: its destructor frees the peer
// when the task ends, even by an exception.
asio::awaitable<void> live_phase([[maybe_unused]] LivePlace place, RecordExchange exchange,
                                 std::chrono::nanoseconds live) {
  // Its report is not wanted.
  (void)co_await RecordExchange::live(std::move(exchange), live);
}

}  // namespace

void detail::set_record_port_wrap(RecordPortWrap wrap) {
  std::lock_guard lock(wrap_mu());
  wrap_slot() = std::move(wrap);
}

asio::awaitable<std::expected<RecordSyncReport, error::NetError>> sync_record(
    std::shared_ptr<NodeCtx> ctx, DeviceId peer, std::chrono::nanoseconds live) {
  // Read before dialling so that the error path can tell a removal that arrived meanwhile from one
  // that stood already.
  const bool removed_before = removed(*ctx, peer);
  auto dialled = co_await session::dial(*ctx, peer, codes::Alpn::record);
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  RecordExchange exchange(std::make_unique<SessionPort>(std::move(*dialled)), ctx->record,
                          ctx->clock, ctx->device);
  auto round = co_await exchange.first_round();
  if (round) {
    round_done(*ctx);
    // A live time of zero asks for no place. With 30 s and a peer already in live_with, take gives
    // none, and this conversation goes to finish as well; its round has still been counted.
    auto place = live > std::chrono::nanoseconds::zero() ? LivePlace::take(ctx, peer)
                                                         : std::optional<LivePlace>();
    if (place) {
      // Copied before the exchange is moved into the task.
      RecordSyncReport first = exchange.report();
      const auto ex = co_await asio::this_coro::executor;
      // The live phase keeps the session and the record.
      qor_async::spawn(ex, live_phase(std::move(*place), std::move(exchange), live)).detach();
      co_return first;
    }
    co_return co_await RecordExchange::finish(std::move(exchange));
  }
  // This side cut the connection because the peer's removal arrived during
  // the round: the round did what it could.
  if (closed_here(round.error()) && !removed_before && removed(*ctx, peer)) {
    round_done(*ctx);
    co_return exchange.report();
  }
  const ErrorCode code = round.error().error_code();
  (void)co_await RecordExchange::fail(std::move(exchange), code);
  co_return std::unexpected(std::move(round.error()));
}

asio::awaitable<void> record_acceptor(std::shared_ptr<NodeCtx> ctx, session::Session session,
                                      DeviceId peer) {
  // Read before the session is moved into the port.
  const std::uint64_t role = session.peer().role_code;
  const bool computer = role >= 1 && role <= 3;
  const bool serves = ctx->config.announce;
  RecordExchange exchange(accepted_port(std::move(session)), ctx->record, ctx->clock, ctx->device);
  auto round = co_await exchange.first_round();
  if (!round) {
    qor_applog::info(kRecordTarget, "record exchange failed",
                     {qor_applog::text("peer", peer.short_text()),
                      qor_applog::text("error", round.error().message())});
    // A peer that closed the connection is not reported as an error of its own: the exchange then
    // ends with code 0.
    const ErrorCode code = round.error().kind() == error::NetError::Kind::peer_closed
                               ? ErrorCode::from_code(0)
                               : round.error().error_code();
    (void)co_await RecordExchange::fail(std::move(exchange), code);
    co_return;
  }
  // Sent after a successful first round, so a failed exchange does not announce the peer to
  // subscribers.
  if (computer) ctx->peers.send(peer);
  // A peer with role code 2 gets kComputerLive when this node announces; with code 4, or on a node
  // that does not announce, it gets the 10 s of kOtherLive.
  const std::chrono::nanoseconds live = computer && serves ? kComputerLive : kOtherLive;
  const auto report = co_await RecordExchange::live(std::move(exchange), live);
  qor_applog::info(kRecordTarget, "record exchange ended",
                   {qor_applog::text("peer", peer.short_text()),
                    qor_applog::num("stored", report.received.stored),
                    qor_applog::num("sent", report.entries_sent)});
}

asio::awaitable<std::expected<RecordSyncReport, error::NetError>> Node::sync_record_with(
    DeviceId peer, std::chrono::nanoseconds live) const {
  return sync_record(ctx_, peer, live);
}

asio::awaitable<collect::CollectReport> Node::collect_from_computers_while(
    std::chrono::nanoseconds limit,
    std::optional<qor_async::watch::Receiver<std::uint64_t>> watch) const {
  // The lambda holds the context itself, so the dials do not depend on this handle. The empty
  // braces are a live time of zero: a good round is followed by finish, and no task is spawned.
  auto ctx = ctx_;
  collect::SyncOne one = [ctx](DeviceId d) { return sync_record(ctx, d, {}); };
  return collect::collect_while(ctx->record, ctx->device, ctx->clock, std::move(one), limit,
                                std::move(watch));
}

}  // namespace qor_net::node
