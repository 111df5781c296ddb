// Accepting a session on a device being restored. It has no record to
// judge the peer by or to describe itself with, so the peer is judged by
// the family root key from the recovery words, and the Welcome shows this
// device's own certificate and the digest of a record with no logs.

#include <string>
#include <utility>
#include <vector>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/msg/record.hpp"
#include "qor/net/session/accept.hpp"

namespace qor_net::session {

namespace asio = qor_async::asio;

asio::awaitable<std::expected<Session, NetError>> accept_as_newcomer(
    qor_quic::Connection conn, const Newcomer& newcomer, std::vector<std::string> addrs) {
  const auto ex = co_await asio::this_coro::executor;
  const DeviceId peer = conn.peer();
  endpoint::log_path_changes(ex, conn, peer, Alpn::record);

  auto in = co_await read_hello(conn, newcomer.clock);
  if (!in) co_return std::unexpected(std::move(in.error()));

  auto admitted = newcomer_admit(newcomer, peer, in->hello);
  if (!admitted) {
    const ErrorCode c = admitted.error();
    co_await send_fatal(conn, std::move(in->send), c, "", newcomer.clock);
    qor_applog::info(kTarget, "hello refused (no record yet)",
                     {qor_applog::text("peer", peer.short_text()),
                      qor_applog::text("code", std::string(c.name()))});
    co_return std::unexpected(NetError::refused_here(c));
  }

  Local local;
  local.chain = {newcomer.own_cert};
  local.digest = msg::summary_digest({});
  const std::uint64_t now = newcomer.clock->wall_ms();
  const std::uint64_t peer_clock = in->hello.clock_ms;
  WelcomeSide side{now, std::move(addrs)};
  auto session = co_await welcome_and_open(conn, std::move(*in), peer, Alpn::record, local,
                                           Admitted{Admission::Provisional, *admitted},
                                           std::move(side), newcomer.config, newcomer.clock);
  if (!session) co_return std::unexpected(std::move(session.error()));

  const std::uint64_t skew = peer_clock > now ? peer_clock - now : now - peer_clock;
  if (skew > kClockSkewMs) {
    auto warned = co_await session->send_error(ErrorCode::clock_skew);
    if (!warned) co_return std::unexpected(std::move(warned.error()));
  }
  qor_applog::info(kTarget, "session open (accepted, no record yet)",
                   {qor_applog::text("peer", peer.short_text())});
  co_return std::move(*session);
}

}  // namespace qor_net::session
