/*
 * Runs record exchanges between this node and its peers, as the dialling side in sync_record and
 * as the accepting side in record_acceptor. Both run a first round over a port that owns the
 * session, then pass the exchange on to a live phase, a finish or a failure. The shared context
 * supplies the record, clock and device to both, while the Node methods are thin entries to the
 * dialling side.
 */
#include "record_ops.hpp"

#include <mutex>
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
  return ctx.record.read(
      [&](const qor_log::record::FamilyRecord& r) { return r.state().removal(peer).has_value(); });
}

// The clock is read before the lock is taken, so the mutex covers only the assignment.
void round_done(NodeCtx& ctx) {
  const auto now = ctx.clock->monotonic();
  std::lock_guard lock(ctx.last_round_mu);
  ctx.last_round = now;
}

// The frame error is tested for presence before its kind is read, so other network errors give
// false.
bool closed_here(const error::NetError& e) {
  return e.kind() == error::NetError::Kind::frame && e.frame_error() &&
         e.frame_error()->kind() == frame::FrameError::Kind::closed_here;
}

// Function-local statics are built on first use, so the slot and its mutex do not depend on
// initialisation order between source files.
std::mutex& wrap_mu() {
  static std::mutex mu;
  return mu;
}
detail::RecordPortWrap& wrap_slot() {
  static detail::RecordPortWrap wrap;
  return wrap;
}

// The wrap is copied under the lock and called after it is released, so a wrap that itself sets
// the slot cannot deadlock. With an empty slot the plain session port is returned.
std::unique_ptr<recordsync::MessagePort> accepted_port(session::Session session) {
  std::unique_ptr<recordsync::MessagePort> port = std::make_unique<SessionPort>(std::move(session));
  detail::RecordPortWrap wrap;
  {
    std::lock_guard lock(wrap_mu());
    wrap = wrap_slot();
  }
  return wrap ? wrap(std::move(port)) : std::move(port);
}

}  // namespace

void detail::set_record_port_wrap(RecordPortWrap wrap) {
  std::lock_guard lock(wrap_mu());
  wrap_slot() = std::move(wrap);
}

asio::awaitable<std::expected<RecordSyncReport, error::NetError>> sync_record(
    std::shared_ptr<NodeCtx> ctx, DeviceId peer, std::chrono::nanoseconds live) {
  // Taken before dialling, so that a removal learned during the round can be told from one already
  // known.
  const bool removed_before = removed(*ctx, peer);
  auto dialled = co_await session::dial(*ctx, peer, codes::Alpn::record);
  if (!dialled) co_return std::unexpected(std::move(dialled.error()));
  RecordExchange exchange(std::make_unique<SessionPort>(std::move(*dialled)), ctx->record,
                          ctx->clock, ctx->device);
  auto round = co_await exchange.first_round();
  if (round) {
    round_done(*ctx);
    if (live > std::chrono::nanoseconds::zero()) {
      // Copied out now because the exchange is moved into the live phase below; the caller gets
      // the first round's report without waiting for that phase.
      RecordSyncReport first = exchange.report();
      const auto ex = co_await asio::this_coro::executor;
      // The live phase keeps the session and the record; its report is
      // not wanted.
      qor_async::spawn(ex, RecordExchange::live(std::move(exchange), live)).detach();
      co_return first;
    }
    // With a live time of zero or less, the exchange is finished before the caller gets its
    // report.
    co_return co_await RecordExchange::finish(std::move(exchange));
  }
  // This side cut the connection because the peer's removal arrived during
  // the round: the round did what it could.
  if (closed_here(round.error()) && !removed_before && removed(*ctx, peer)) {
    round_done(*ctx);
    co_return exchange.report();
  }
  // The code is read first because the error is moved out at the end. The result of fail is
  // dropped, so the caller sees why the round failed.
  const ErrorCode code = round.error().error_code();
  (void)co_await RecordExchange::fail(std::move(exchange), code);
  co_return std::unexpected(std::move(round.error()));
}

asio::awaitable<void> record_acceptor(std::shared_ptr<NodeCtx> ctx, session::Session session,
                                      DeviceId peer) {
  const std::uint64_t role = session.peer().role_code;
  // Role codes 1 to 3 count as computers; 0, 4 and above do not.
  const bool computer = role >= 1 && role <= 3;
  const bool serves = ctx->config.announce;
  RecordExchange exchange(accepted_port(std::move(session)), ctx->record, ctx->clock, ctx->device);
  auto round = co_await exchange.first_round();
  if (!round) {
    qor_applog::info(kRecordTarget, "record exchange failed",
                     {qor_applog::text("peer", peer.short_text()),
                      qor_applog::text("error", round.error().message())});
    // A peer that closed the connection is answered with code 0; other failures pass on their own
    // code.
    const ErrorCode code = round.error().kind() == error::NetError::Kind::peer_closed
                               ? ErrorCode::from_code(0)
                               : round.error().error_code();
    (void)co_await RecordExchange::fail(std::move(exchange), code);
    co_return;
  }
  // Sent only after a successful first round, so a failed exchange does not announce the peer.
  if (computer) ctx->peers.send(peer);
  // The computer time needs both conditions: role 2 with announce on gets kComputerLive, while
  // role 2 with announce off, or role 4, gets kOtherLive.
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
  auto ctx = ctx_;
  // The empty duration is zero, so each collected round ends with finish and leaves no detached
  // live phase behind. The lambda holds its own share of the context.
  collect::SyncOne one = [ctx](DeviceId d) { return sync_record(ctx, d, {}); };
  return collect::collect_while(ctx->record, ctx->device, ctx->clock, std::move(one), limit,
                                std::move(watch));
}

}  // namespace qor_net::node
