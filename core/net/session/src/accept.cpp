/*
 * Takes an incoming connection from its first stream to an open Session, or refuses it with a
 * code. accept drives the steps: read_hello yields the Hello with both stream halves and a guard
 * that refuses further streams, admit judges the peer against the family record, and
 * welcome_and_open lifts the guard, writes the Welcome and starts the reader. The own role must be
 * known before the peer is judged. What the Hello says of addresses and clock is stored only once
 * the Session exists.
 */
#include "qor/net/session/accept.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <utility>

#include "log_target.hpp"
#include "qor/applog/event.hpp"
#include "qor/async/select.hpp"
#include "qor/async/time.hpp"
#include "qor/net/endpoint/endpoint.hpp"
#include "qor/net/frame/frame.hpp"

namespace qor_net::session {

namespace asio = qor_async::asio;

namespace {

// The larger value comes first because the subtraction is unsigned: for 5 and 8 this gives 3,
// where 5 - 8 would wrap to a huge number.
std::uint64_t skew_ms(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

void log_refused(const DeviceId& peer, codes::Alpn alpn, ErrorCode code, bool answered) {
  qor_applog::info(
      kTarget, "hello refused",
      {qor_applog::text("peer", peer.short_text()),
       qor_applog::text("alpn", std::string(alpn.name())),
       qor_applog::text("code", std::string(code.name())), qor_applog::flag("answered", answered)});
}

}  // namespace

// Keeps the order of the offer, not of our list: {a, b, c} offered against ours {c, a} gives {a,
// c}. A name offered twice is kept twice.
std::vector<std::string> agreed_features(const std::vector<std::string>& offered,
                                         const std::vector<std::string>& ours) {
  std::vector<std::string> out;
  for (const auto& f : offered) {
    if (std::find(ours.begin(), ours.end(), f) != ours.end()) out.push_back(f);
  }
  return out;
}

asio::awaitable<std::expected<HelloIn, NetError>> read_hello(qor_quic::Connection conn,
                                                             qor_clock::SharedClock clock) {
  // The result has two layers: the outer one is empty when the wait ran out, the inner one holds
  // what accept_bi itself returned.
  auto stream = co_await qor_async::timeout(clock, kStreamWait, conn.accept_bi());
  if (!stream) {
    // No stream exists yet that could carry an Error, so the code travels in the close itself.
    conn.close(close_code(ErrorCode::timeout.code()), "");
    co_return std::unexpected(NetError::no_answer("hello"));
  }
  if (!*stream) co_return std::unexpected(NetError::connect((*stream).error().message()));
  qor_quic::BiStream bi = std::move(**stream);

  // Until the Welcome, a peer gets no say in anything but this one stream.
  auto guard = guard_streams(co_await asio::this_coro::executor, conn);

  // Three layers here: the time limit, then a frame error, then an empty optional when the peer
  // ended its stream without a frame. They are peeled off in that order below.
  auto framed =
      co_await qor_async::timeout(clock, kHelloWait, frame::read_frame(bi.recv, frame::max_frame));
  if (!framed) {
    co_await send_fatal(conn, std::move(bi.send), ErrorCode::timeout, "no hello", clock);
    co_return std::unexpected(NetError::no_answer("hello"));
  }
  if (!*framed) {
    // The error is moved out first because its code goes to the peer and the whole of it to the
    // caller; it may be moved on only after send_fatal has read the code.
    auto err = std::move((*framed).error());
    co_await send_fatal(conn, std::move(bi.send), err.error_code(), "", clock);
    co_return std::unexpected(NetError::from(std::move(err)));
  }
  if (!**framed) co_return std::unexpected(NetError::peer_closed(ErrorCode::malformed));
  const qor_cbor::Map& map = ***framed;

  // An unreadable type, a failed decode, an unknown message and a known one of another kind all
  // leave this empty, so one malformed answer covers them.
  std::optional<msg::Hello> hello;
  if (auto type = msg::message_type(map)) {
    if (auto common = msg::Common::decode(*type, map); common && *common) {
      if (auto* h = std::get_if<msg::Hello>(&(*common)->msg)) hello = std::move(*h);
    }
  }
  if (!hello) {
    co_await send_fatal(conn, std::move(bi.send), ErrorCode::malformed,
                        "the first message must be hello", clock);
    co_return std::unexpected(NetError::refused_here(ErrorCode::malformed));
  }
  // The guard travels with the stream halves, so other streams stay refused while the peer is
  // being judged; dropping the HelloIn on a refusal ends it too.
  co_return HelloIn{std::move(*hello), std::move(bi.send), std::move(bi.recv), std::move(guard)};
}

asio::awaitable<std::expected<Session, NetError>> welcome_and_open(
    qor_quic::Connection conn, HelloIn in, const DeviceId& peer, codes::Alpn alpn,
    const Local& local, Admitted admitted, WelcomeSide side, const node::NetConfig& config,
    qor_clock::SharedClock clock) {
  auto features = agreed_features(in.hello.features, config.features);
  const std::uint64_t minor = agreed_minor();
  // Read before the write because the Welcome must carry it. The Session gets a second reading,
  // taken after the write, as the path may have changed meanwhile.
  const auto path_before = endpoint::live_path(conn);

  // Lifted before the Welcome leaves: the peer's first request may follow
  // it at once.
  co_await in.guard.lift();

  msg::Welcome w;
  w.minor = minor;
  w.features = features;
  w.name = config.name;
  w.device_kind = std::uint64_t{config.device_kind} + 1;
  w.role = static_cast<std::uint64_t>(local.role);
  w.addresses = std::move(side.addrs);
  w.digest = local.digest;
  w.clock_ms = side.clock_ms;
  // Sent one higher than the enum value; dialer_path on the other side reads 2 as mixed and 3 as
  // relayed.
  w.path = static_cast<std::uint64_t>(path_before) + 1;
  w.certs = local.chain;
  auto written = co_await frame::write_frame(in.send, w.to_map());
  if (!written) {
    // The control stream has just failed, so an Error on it would not arrive; only the close can
    // still carry a code.
    conn.close(close_code(ErrorCode::internal.code()), "");
    co_return std::unexpected(NetError::from(std::move(written.error())));
  }
  const auto path = endpoint::live_path(conn);
  // The receive half passes to the reader for good: later messages are taken from rx, not from the
  // stream.
  auto rx = spawn_reader(co_await asio::this_coro::executor, std::move(in.recv), clock);

  PeerInfo info;
  info.announces = in.hello.announces;
  info.name = std::move(in.hello.name);
  info.features = std::move(features);
  info.addresses = std::move(in.hello.addresses);
  info.extra = std::move(in.hello.extra);
  info.device = peer;
  // The role comes from the record or the checked chain, not from the role the Hello claims.
  info.role_code = admitted.second;
  info.device_kind = in.hello.device_kind;
  info.minor = minor;
  info.clock_ms = in.hello.clock_ms;
  info.admission = admitted.first;
  info.digest = in.hello.digest;
  co_return Session(std::move(info), std::move(conn), std::move(in.send), std::move(rx), alpn, path,
                    false, std::move(clock));
}

asio::awaitable<std::expected<Session, NetError>> accept(node::NodeCtx& ctx,
                                                         qor_quic::Connection conn, DeviceId peer,
                                                         codes::Alpn alpn) {
  const auto ex = co_await asio::this_coro::executor;
  endpoint::log_path_changes(ex, conn, peer, alpn);

  auto in = co_await read_hello(conn, ctx.clock);
  if (!in) co_return std::unexpected(std::move(in.error()));

  const auto sink = RemovalSink::of(ctx);
  // Taken whatever the admission says: a removed device learns of its
  // removal even from a peer it would refuse.
  if (in->hello.removal && sink) (void)sink->take_entry(peer, *in->hello.removal);

  // An own record that cannot vouch for this device is our failure, so the peer hears only
  // internal while the caller gets the reason.
  auto local_side = local(ctx, alpn);
  if (!local_side) {
    co_await send_fatal(conn, std::move(in->send), ErrorCode::internal, "", ctx.clock);
    co_return std::unexpected(std::move(local_side.error()));
  }

  auto admitted = admit(ctx, peer, alpn, in->hello, local_side->role);
  if (!admitted) {
    const ErrorCode c = admitted.error();
    bool answered = true;
    // Strangers are answered at a limited rate: within the gap after an answer, a repeat gets just
    // the close code and the log shows answered as false.
    if (c == ErrorCode::not_member) {
      answered = may_answer_not_member(ctx, peer);
      if (answered) {
        co_await send_fatal(conn, std::move(in->send), c, "", ctx.clock);
      } else {
        conn.close(close_code(c.code()), "");
      }
    } else if (c == ErrorCode::device_removed) {
      co_await send_removed(conn, std::move(in->send), ctx.record, peer, ctx.clock);
    } else {
      co_await send_fatal(conn, std::move(in->send), c, "", ctx.clock);
    }
    log_refused(peer, alpn, c, answered);
    co_return std::unexpected(NetError::refused_here(c));
  }

  // A provisional peer is not in the record yet, so its chain is kept for the watch to judge it
  // again. For a member this stays empty and membership alone decides.
  std::optional<CertChain> kept;
  if (admitted->first == Admission::Provisional) kept = in->hello.certs;
  // Copied now because the Hello is moved into welcome_and_open below.
  const auto hello_addrs = in->hello.addresses;
  const auto announces = in->hello.announces;
  const auto peer_clock = in->hello.clock_ms;

  WelcomeSide side;
  side.clock_ms = ctx.clock->wall_ms();
  side.addrs = own_addrs(ctx);
  auto session = co_await welcome_and_open(conn, std::move(*in), peer, alpn, *local_side, *admitted,
                                           std::move(side), ctx.config, ctx.clock);
  if (!session) co_return std::unexpected(std::move(session.error()));
  // Set before the first possible early return, so that even a Session dropped there shows its
  // queued messages to the sink.
  session->set_removals(sink);

  const std::uint64_t now = ctx.clock->wall_ms();
  {
    // The block releases the lock before note_incoming_phone, which takes the same mutex itself.
    std::lock_guard lock(ctx.addresses_mu);
    (void)ctx.addresses.learn_texts(peer, hello_addrs, now);
  }
  note_incoming_phone(ctx, connection_addr(conn), peer, announces, now);

  // A gap of exactly kClockSkewMs still passes. The result is noted either way, so a clock set
  // right clears an earlier mark.
  const bool skewed = skew_ms(peer_clock, now) > kClockSkewMs;
  note_clock(ctx, peer, skewed, now);
  if (skewed) {
    auto warned = co_await session->send_error(ErrorCode::clock_skew);
    if (!warned) co_return std::unexpected(std::move(warned.error()));
  }

  // The record may have changed since admit ran. This call checks it again before watching, so a
  // removal that arrived in between still closes the connection.
  close_on_removal(ex, ctx.record, conn, peer, std::move(kept));
  meter_member(ex, ctx, *session);
  qor_applog::info(kTarget, "session open (accepted)",
                   {qor_applog::text("peer", peer.short_text()),
                    qor_applog::text("alpn", std::string(alpn.name())),
                    qor_applog::text("admission", std::string(admission_name(admitted->first)))});
  co_return std::move(*session);
}

}  // namespace qor_net::session
