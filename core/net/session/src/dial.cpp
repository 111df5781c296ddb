/*
 * Opens a session towards a peer: connects over known addresses or a relay, sends the Hello, reads
 * the Welcome and judges the acceptor just as the acceptor judges the dialler. dial runs the steps
 * in order and connect_via does the bare connecting under a time limit. The address book is told
 * of success or failure on the way, under a lock that is never held while waiting on the network.
 * Once the Welcome has passed, the stream halves go into a Session, and the watch for removal and
 * the metering start.
 */
#include "qor/net/session/dial.hpp"

#include <string>
#include <utility>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/time.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/frame/frame.hpp"

namespace qor_net::session {

namespace asio = qor_async::asio;

namespace {

// Cut from the connection error's text so the replacement does not repeat it: "not a valid device
// key: abc" becomes "not a device key: abc".
constexpr std::string_view kKeyPrefix = "not a valid device key: ";

std::uint64_t clock_gap_ms(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

asio::awaitable<std::expected<qor_quic::Connection, NetError>> connect_via(
    const node::NodeCtx& ctx, std::vector<addrbook::SocketAddr> candidates,
    std::optional<qor_quic::RelayUrl> relay, DeviceId peer, codes::Alpn alpn) {
  co_return co_await connect_via(ctx.endpoint, ctx.clock, std::move(candidates), std::move(relay),
                                 peer, alpn);
}

asio::awaitable<std::expected<qor_quic::Connection, NetError>> connect_via(
    qor_quic::Endpoint ep, qor_clock::SharedClock clock,
    std::vector<addrbook::SocketAddr> candidates, std::optional<qor_quic::RelayUrl> relay,
    DeviceId peer, codes::Alpn alpn) {
  // A relay alone is enough to try; with neither address nor relay the call fails at once, without
  // using the endpoint.
  if (candidates.empty() && !relay) co_return std::unexpected(NetError::no_address());
  std::vector<qor_quic::SocketAddr> addrs;
  addrs.reserve(candidates.size());
  for (const auto& c : candidates) addrs.push_back(endpoint::to_quic(c));
  // Outer layer: whether the dial time ran out. Inner layer: the connection or the endpoint's own
  // error.
  auto got = co_await qor_async::timeout(
      clock, dial_time(),
      ep.connect(peer, std::move(addrs), std::string(alpn.alpn()), std::move(relay)));
  if (!got) co_return std::unexpected(NetError::connect("no answer within the dial time"));
  if (!*got) {
    const auto& e = (*got).error();
    if (e.kind() == qor_quic::ErrorKind::invalid_key) {
      std::string text = e.message();
      if (text.starts_with(kKeyPrefix)) text.erase(0, kKeyPrefix.size());
      co_return std::unexpected(NetError::connect("not a device key: " + text));
    }
    co_return std::unexpected(NetError::connect(e.message()));
  }
  co_return std::move(**got);
}

msg::Hello dial_hello(const node::NodeCtx& ctx, const Local& local, std::uint64_t now_ms) {
  msg::Hello h;
  h.major = 1;
  h.minor = agreed_minor();
  h.name = ctx.config.name;
  h.device_kind = std::uint64_t{ctx.config.device_kind} + 1;
  // 2 tells the acceptor that this node announces its addresses; with 1 the acceptor notes the
  // address the connection comes from instead.
  h.announces = ctx.config.announce ? 2 : 1;
  h.role = static_cast<std::uint64_t>(local.role);
  h.family = ctx.family;
  h.features = ctx.config.features;
  h.certs = local.chain;
  h.addresses = own_addrs(ctx);
  h.digest = local.digest;
  // Passed in by the caller, which reads the clock right before sending, because the peer measures
  // the skew against this value.
  h.clock_ms = now_ms;
  h.config_flag = ctx.config.config_flag;
  return h;
}

asio::awaitable<std::expected<Session, NetError>> dial(node::NodeCtx& ctx, DeviceId peer,
                                                       codes::Alpn alpn) {
  // Comes before any network use: a device without a usable identity for this protocol never
  // dials.
  auto local_side = local_for_dial(ctx, alpn);
  if (!local_side) co_return std::unexpected(std::move(local_side.error()));
  const std::uint64_t now = ctx.clock->wall_ms();
  auto relay = ctx.relay.dial_plan(peer);
  std::vector<addrbook::SocketAddr> candidates;
  {
    std::lock_guard lock(ctx.addresses_mu);
    // Copied out so the lock can be released before the connection attempt suspends.
    candidates = ctx.addresses.candidates(peer, now);
  }
  // candidates is passed as a copy because a failure must be reported for the same list below.
  auto connected = co_await connect_via(ctx, candidates, std::move(relay), peer, alpn);
  if (!connected) {
    // With a relay alone there is no address to blame.
    if (!candidates.empty()) {
      std::lock_guard lock(ctx.addresses_mu);
      ctx.addresses.failure(peer, candidates);
    }
    co_return std::unexpected(std::move(connected.error()));
  }
  qor_quic::Connection conn = std::move(*connected);
  // Credit goes only to an address the selected path really uses; when selected_addr gives none,
  // the book stays as it is.
  if (auto direct = endpoint::selected_addr(conn)) {
    std::lock_guard lock(ctx.addresses_mu);
    ctx.addresses.success(peer, *direct, ctx.clock->wall_ms());
  }
  const auto ex = co_await asio::this_coro::executor;
  endpoint::log_path_changes(ex, conn, peer, alpn);

  auto opened = co_await conn.open_bi();
  if (!opened) co_return std::unexpected(NetError::connect(opened.error().message()));
  qor_quic::BiStream bi = std::move(*opened);

  // The clock is read anew, since connecting may have taken long enough to make the earlier
  // reading count as skew.
  const auto hello = dial_hello(ctx, *local_side, ctx.clock->wall_ms());
  if (auto w = co_await frame::write_frame(bi.send, hello.to_map()); !w) {
    co_return std::unexpected(NetError::from(std::move(w.error())));
  }

  auto framed = co_await qor_async::timeout(ctx.clock, kWelcomeWait,
                                            frame::read_frame(bi.recv, frame::max_frame));
  if (!framed) {
    // Closes without an Error message, leaving the timeout code as the sole sign to the peer.
    conn.close(close_code(ErrorCode::timeout.code()), "");
    co_return std::unexpected(NetError::no_answer("welcome"));
  }
  if (!*framed) co_return std::unexpected(NetError::from(std::move((*framed).error())));
  if (!**framed) co_return std::unexpected(NetError::peer_closed(ErrorCode::malformed));
  const qor_cbor::Map& map = ***framed;
  auto type = msg::message_type(map);
  if (!type) co_return std::unexpected(NetError::from(std::move(type.error())));
  auto common = msg::Common::decode(*type, map);
  // A decode failure ends here. A type that decodes to nothing passes on with an empty optional
  // and is reported further down as the wrong message.
  if (!common) {
    co_await send_fatal(conn, std::move(bi.send), ErrorCode::malformed, "", ctx.clock);
    co_return std::unexpected(NetError::from(std::move(common.error())));
  }
  const auto sink = RemovalSink::of(ctx);
  // Points into common, which must therefore stay alive and unmoved until the Session has been
  // built.
  const msg::Welcome* welcome = *common ? std::get_if<msg::Welcome>(&(*common)->msg) : nullptr;
  if (*common) {
    if (const auto* e = std::get_if<msg::ErrorMsg>(&(*common)->msg)) {
      conn.close(0, "");
      // The refusal may carry this device's own removal, so the sink sees it before the error goes
      // to the caller.
      if (sink) (void)sink->take(peer, *e);
      co_return std::unexpected(NetError::refused(*e));
    }
  }
  if (welcome == nullptr) {
    co_await send_fatal(conn, std::move(bi.send), ErrorCode::malformed, "", ctx.clock);
    co_return std::unexpected(
        NetError::unexpected("message type " + std::to_string(*type) + " instead of welcome"));
  }

  // The chain in the Welcome is needed only when the record does not list the peer; a member
  // passes without it.
  auto checked =
      ctx.record.read([&](const FamilyRecord& r) { return member_check(r, peer, welcome->certs); });
  if (!checked) {
    const ErrorCode c = checked.error();
    // The acceptor may not know yet that it was removed, so it gets the entry itself rather than a
    // bare code.
    if (c == ErrorCode::device_removed) {
      co_await send_removed(conn, std::move(bi.send), ctx.record, peer, ctx.clock);
    } else {
      co_await send_fatal(conn, std::move(bi.send), c, "", ctx.clock);
    }
    co_return std::unexpected(NetError::refused_here(c));
  }
  std::optional<CertChain> kept;
  if (checked->first == Admission::Provisional) {
    // The same limit that admit_in sets on the accepting side: a provisional peer is good for the
    // record protocol only.
    if (alpn != Alpn::record) {
      co_await send_fatal(conn, std::move(bi.send), ErrorCode::membership_pending, "", ctx.clock);
      co_return std::unexpected(NetError::refused_here(ErrorCode::membership_pending));
    }
    kept = welcome->certs;
  }
  // Uses the role that the check proved, not the one named in the Welcome. The acceptor applies
  // the same table, so both sides reach one answer.
  if (!dialer_may_use(checked->second, local_side->role, alpn)) {
    co_await send_fatal(conn, std::move(bi.send), ErrorCode::role_not_allowed, "", ctx.clock);
    co_return std::unexpected(NetError::refused_here(ErrorCode::role_not_allowed));
  }

  // Read after the Welcome has arrived, so the time spent dialling does not count towards the
  // clock gap.
  const std::uint64_t now2 = ctx.clock->wall_ms();
  {
    std::lock_guard lock(ctx.addresses_mu);
    (void)ctx.addresses.learn_texts(peer, welcome->addresses, now2);
  }
  const auto path = dialer_path(conn, welcome->path);
  // From here the reader owns the receive half, so the direct reads of the handshake must all be
  // finished.
  auto rx = spawn_reader(ex, std::move(bi.recv), ctx.clock);

  // announces stays empty, because a Welcome has no such field to take it from.
  PeerInfo info;
  info.name = welcome->name;
  info.features = welcome->features;
  info.addresses = welcome->addresses;
  info.extra = welcome->extra;
  info.device = peer;
  info.role_code = checked->second;
  info.device_kind = welcome->device_kind;
  info.minor = agreed_minor();
  info.clock_ms = welcome->clock_ms;
  info.admission = checked->first;
  info.digest = welcome->digest;
  const std::uint64_t welcome_clock = welcome->clock_ms;
  // conn is copied, not moved, as the removal watch below needs it too. The sink goes in at once,
  // so a Session dropped early still shows it the queued messages.
  Session session(std::move(info), conn, std::move(bi.send), std::move(rx), alpn, path, true,
                  ctx.clock, sink);

  const bool skewed = clock_gap_ms(welcome_clock, now2) > kClockSkewMs;
  note_clock(ctx, peer, skewed, now2);
  if (skewed) {
    auto warned = co_await session.send_error(ErrorCode::clock_skew);
    // A warning that cannot be sent means the control stream is broken, so no Session is returned.
    if (!warned) co_return std::unexpected(std::move(warned.error()));
  }
  // Checks the record once more before watching it, which covers a removal that arrived after
  // member_check. The kept chain lets a provisional peer be judged again at each change.
  close_on_removal(ex, ctx.record, conn, peer, std::move(kept));
  meter_member(ex, ctx, session);
  qor_applog::info(kTarget, "session open (dialled)",
                   {qor_applog::text("peer", peer.short_text()),
                    qor_applog::text("alpn", std::string(alpn.name())),
                    qor_applog::text("admission", std::string(admission_name(checked->first)))});
  co_return std::move(session);
}

}  // namespace qor_net::session
