// The node's accept loop: each incoming connection gets a task of its own
// that finishes the handshake under the handshake cap and a time limit,
// takes an open-connection place and hands the connection to the code of
// its protocol: sessions of the record exchange to the record acceptor,
// pair connections to the pairing conversation, which runs without a
// session.

#include "accept_loop.hpp"

#include <chrono>
#include <cstddef>
#include <mutex>

#include "qor/applog/event.hpp"
#include "qor/async/notify.hpp"
#include "qor/async/task.hpp"
#include "qor/net/family/membership.hpp"
#include "qor/net/limits/handshake.hpp"
#include "qor/net/limits/limits.hpp"
#include "qor/net/node/node.hpp"
#include "qor/net/pairing/home.hpp"
#include "qor/net/session/accept.hpp"
#include "record_ops.hpp"

namespace qor_net::node {

namespace asio = qor_async::asio;
using codes::Alpn;
using codes::ErrorCode;

namespace {

constexpr std::string_view kTarget = "qor_net::node";

// The connection tasks still running; the loop waits for none left before
// it says it has finished.
struct Live {
  std::mutex mu;
  std::size_t n = 0;
  qor_async::Notify none_left;
};

// Counts one task for as long as it lives, whichever way it ends.
class Counted {
 public:
  explicit Counted(std::shared_ptr<Live> live) : live_(std::move(live)) {
    std::lock_guard lock(live_->mu);
    ++live_->n;
  }
  Counted(Counted&& o) noexcept = default;
  Counted& operator=(Counted&&) = delete;
  ~Counted() {
    if (!live_) return;
    std::lock_guard lock(live_->mu);
    if (--live_->n == 0) live_->none_left.notify_one();
  }

 private:
  std::shared_ptr<Live> live_;
};

struct Limits {
  std::shared_ptr<limits::Evicting> handshakes = limits::Evicting::make(kHandshakeSlots);
  std::shared_ptr<limits::OpenCount> members = limits::OpenCount::make();
  std::shared_ptr<limits::OpenCount> others = limits::OpenCount::make();
};

void session_failed(Alpn alpn, const error::NetError& e) {
  qor_applog::info(
      kTarget, "session refused or failed",
      {qor_applog::text("alpn", std::string(alpn.name())), qor_applog::text("error", e.message())});
}

asio::awaitable<void> dispatch(std::shared_ptr<NodeCtx> ctx, qor_quic::Connection conn,
                               DeviceId peer, Alpn alpn) {
  if (alpn == Alpn::pair) {
    co_await pairing::handle_connection(ctx, std::move(conn));
    co_return;
  }
  if (alpn == Alpn::drop) {
    auto handler = ctx->drop();
    if (!handler) {
      conn.close(0, "");
      co_return;
    }
    co_await handler->handle(std::move(conn), node_of(ctx));
    co_return;
  }
  std::shared_ptr<SessionHandler> handler;
  if (alpn != Alpn::record) {
    auto it = ctx->handlers.find(alpn);
    if (it == ctx->handlers.end() || !it->second) {
      conn.close(0, "");
      co_return;
    }
    handler = it->second;
  }
  auto s = co_await session::accept(*ctx, conn, peer, alpn);
  if (!s) {
    session_failed(alpn, s.error());
    co_return;
  }
  if (alpn == Alpn::record) {
    co_await record_acceptor(ctx, std::move(*s), peer);
    co_return;
  }
  co_await handler->handle(std::move(*s), node_of(ctx));
}

asio::awaitable<void> serve(std::shared_ptr<NodeCtx> ctx, qor_quic::Incoming incoming,
                            limits::Slot slot, std::shared_ptr<Limits> lim, Counted) {
  auto handshake = co_await limits::finish_handshake(std::move(incoming), std::move(slot),
                                                     ctx->clock, kHandshakeLimit, kTarget);
  if (!handshake) co_return;
  qor_quic::Accepted accepted = std::move(*handshake);

  const auto alpn = Alpn::from_bytes(std::string_view(accepted.alpn));
  if (!alpn) {
    accepted.connection.close(0, "");
    co_return;
  }
  const bool member = ctx->record
                          .read([&](const qor_record::record::FamilyRecord& r) {
                            return family::member_role(r, accepted.peer);
                          })
                          .has_value();
  auto place = member
                   ? lim->members->try_take(kMemberCeiling)
                   : lim->others->try_take(*alpn == Alpn::pair ? kPairCeiling : kStrangerCeiling);
  if (!place) {
    qor_applog::info(
        kTarget, "connection refused: too many connections",
        {qor_applog::text("alpn", std::string(alpn->name())), qor_applog::flag("member", member)});
    accepted.connection.close(session::close_code(ErrorCode::busy.code()), "");
    co_return;
  }
  co_await dispatch(ctx, std::move(accepted.connection), accepted.peer, *alpn);
}

}  // namespace

Node node_of(std::shared_ptr<NodeCtx> ctx) { return Node(std::move(ctx)); }

asio::awaitable<void> accept_loop(std::shared_ptr<NodeCtx> ctx) {
  const auto ex = co_await asio::this_coro::executor;
  auto lim = std::make_shared<Limits>();
  auto live = std::make_shared<Live>();
  for (;;) {
    auto incoming = co_await ctx->endpoint.accept();
    if (!incoming) break;
    auto slot = lim->handshakes->enter();
    // A task's own outcome, a thrown exception included, ends with it.
    qor_async::spawn(ex, serve(ctx, std::move(*incoming), std::move(slot), lim, Counted(live)))
        .detach();
  }
  for (;;) {
    {
      std::lock_guard lock(live->mu);
      if (live->n == 0) break;
    }
    co_await live->none_left.notified();
  }
  ctx->finished.send(true);
}

}  // namespace qor_net::node
