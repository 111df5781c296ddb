#include "qor/net/endpoint/endpoint.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "qor/applog/event.hpp"
#include "qor/async/task.hpp"

namespace qor_net::endpoint {

namespace asio = qor_async::asio;
using qor_quic::SocketAddr;

namespace {

constexpr std::string_view kTarget = "qor_net::endpoint";

SocketAddr v4_addr(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  return SocketAddr(asio::ip::address_v4(ip), port);
}

// The IPv6 twin of the IPv4 socket: loopback for a loopback address.
SocketAddr v6_addr(const std::array<std::uint8_t, 4>& ip, std::uint16_t port) {
  return SocketAddr(ip[0] == 127 ? asio::ip::address_v6::loopback() : asio::ip::address_v6::any(),
                    port);
}

std::string chain_text(const qor_quic::Error& e) {
  const error::ErrorLink link = error::link_of(e);
  return error::error_chain_text(std::span(&link, 1));
}

std::string sockets_text(const std::vector<SocketAddr>& sockets) {
  std::vector<std::string> texts;
  for (const auto& s : sockets) texts.push_back(qor_quic::to_string(s));
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

}  // namespace

qor_quic::TransportConfig transport_config_with(bool accept, bool segmentation_offload) {
  qor_quic::TransportConfig t;
  t.idle_timeout = std::chrono::milliseconds(60'000);
  t.keep_alive = std::chrono::milliseconds(5'000);
  t.peer_bidi_streams = accept ? 64 : 1;
  t.peer_uni_streams = accept ? 8 : 0;
  t.stream_receive_window = accept ? 1'048'576 : 2'097'152;
  t.receive_window = accept ? 16'777'216 : 8'388'608;
  t.segmentation_offload = segmentation_offload;
  return t;
}

qor_quic::EndpointConfig free_builder(const qor_crypto::device::DeviceKeys& keys, bool accept,
                                      std::vector<std::string> alpns,
                                      qor_clock::SharedClock clock) {
  qor_quic::EndpointConfig c;
  const auto seed = keys.signing_key().seed();
  std::copy(seed.begin(), seed.end(), c.secret_key.begin());
  c.alpns = std::move(alpns);
  c.transport = transport_config_with(accept, true);
  c.clock = std::move(clock);
  return c;
}

NetError bind_failed(const SocketAddr& address, const qor_quic::Error& e) {
  const std::string text = chain_text(e);
  qor_applog::warn(kTarget, "the endpoint could not bind its socket",
                   {qor_applog::display("address", qor_quic::to_string(address)),
                    qor_applog::text("error", text)});
  return NetError::bind(text);
}

asio::awaitable<std::expected<qor_quic::Endpoint, NetError>> bind(
    std::vector<std::string> alpns, const qor_crypto::device::DeviceKeys& keys,
    const BindSettings& settings, bool accept, qor_clock::SharedClock clock) {
  const auto ex = co_await asio::this_coro::executor;
  std::string last = "no port was tried";
  for (std::uint32_t i = 0; i <= settings.tries; ++i) {
    const std::uint16_t port =
        settings.port == 0
            ? 0
            : static_cast<std::uint16_t>(std::min<std::uint32_t>(settings.port + i, 65535));
    auto config = free_builder(keys, accept, alpns, clock);
    config.ipv4 = v4_addr(settings.ipv4, port);
    config.relay_anchors = settings.relay_anchors;
    config.relay_links = settings.relay_links;
    if (settings.ipv6) config.ipv6 = v6_addr(settings.ipv4, port);

    auto bound = qor_quic::Endpoint::bind(ex, std::move(config));
    if (bound) {
      qor_applog::info(kTarget, "segmentation offload: on");
      qor_applog::info(kTarget,
                       "endpoint bound (Free setup: no relay, no address lookup, no port mapping)",
                       {qor_applog::text("device", bound->id().short_text()),
                        qor_applog::display("sockets", sockets_text(bound->local_addrs()))});
      co_return std::move(*bound);
    }
    if (bound.error().kind() == qor_quic::ErrorKind::invalid_address) {
      co_return std::unexpected(bind_failed(v4_addr(settings.ipv4, port), bound.error()));
    }
    last = chain_text(bound.error());
    qor_applog::info(
        kTarget, "the endpoint could not bind this socket",
        {qor_applog::display("address", qor_quic::to_string(v4_addr(settings.ipv4, port))),
         qor_applog::text("error", last)});
    if (settings.port == 0) break;
  }
  co_return std::unexpected(NetError::bind(last));
}

std::vector<std::string> accepted_alpns(bool accept, std::span<const codes::Alpn> handler_alpns) {
  if (!accept) return {};
  std::vector<codes::Alpn> list{codes::Alpn::pair, codes::Alpn::record, codes::Alpn::drop};
  for (const codes::Alpn a : handler_alpns) {
    if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
  }
  std::vector<std::string> out;
  for (const codes::Alpn a : list) out.emplace_back(a.alpn());
  return out;
}

addrbook::SocketAddr to_book(const SocketAddr& a) {
  const auto ip = a.address();
  if (ip.is_v4()) return addrbook::SocketAddr::v4(ip.to_v4().to_bytes(), a.port());
  const auto v6 = ip.to_v6();
  const auto* raw = reinterpret_cast<const sockaddr_in6*>(a.data());
  return addrbook::SocketAddr::v6(v6.to_bytes(), a.port(), ntohl(raw->sin6_flowinfo),
                                  static_cast<std::uint32_t>(v6.scope_id()));
}

SocketAddr to_quic(const addrbook::SocketAddr& a) {
  if (a.is_v4()) return v4_addr({a.ip[0], a.ip[1], a.ip[2], a.ip[3]}, a.port);
  SocketAddr out(asio::ip::address_v6(a.ip, a.scope_id), a.port);
  reinterpret_cast<sockaddr_in6*>(out.data())->sin6_flowinfo = htonl(a.flow_info);
  return out;
}

std::vector<addrbook::SocketAddr> announce_addrs(const qor_quic::Endpoint& endpoint) {
  std::vector<addrbook::SocketAddr> out;
  auto consider = [&](const std::vector<SocketAddr>& candidates) {
    for (const SocketAddr& s : candidates) {
      if (out.size() >= kMaxAnnounced) return;
      const auto a = to_book(s);
      if (!addrbook::is_dialable(a)) continue;
      if (std::find(out.begin(), out.end(), a) != out.end()) continue;
      out.push_back(a);
    }
  };
  consider(endpoint.known_addrs());
  consider(endpoint.local_addrs());
  return out;
}

std::optional<addrbook::SocketAddr> selected_addr(const qor_quic::PathList& paths) {
  if (!paths.selected) return std::nullopt;
  for (const auto& p : paths.paths) {
    if (p.id != *paths.selected) continue;
    if (const auto* direct = std::get_if<SocketAddr>(&p.remote)) return to_book(*direct);
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<addrbook::SocketAddr> selected_addr(const qor_quic::Connection& connection) {
  return selected_addr(connection.paths());
}

codes::PathClass live_path(const qor_quic::PathList& paths) {
  if (paths.selected) {
    for (const auto& p : paths.paths) {
      if (p.id == *paths.selected)
        return p.is_relay() ? codes::PathClass::relayed : codes::PathClass::direct;
    }
  }
  const bool all_relayed =
      !paths.paths.empty() && std::all_of(paths.paths.begin(), paths.paths.end(),
                                          [](const auto& p) { return p.is_relay(); });
  return all_relayed ? codes::PathClass::relayed : codes::PathClass::direct;
}

codes::PathClass live_path(const qor_quic::Connection& connection) {
  return live_path(connection.paths());
}

namespace {

void log_path(std::string_view message, const qor_quic::PathInfo& path, const std::string& peer,
              const std::string& alpn) {
  qor_applog::info(kTarget, message,
                   {qor_applog::text("peer", peer), qor_applog::text("alpn", alpn),
                    qor_applog::num("path", path.id),
                    qor_applog::display("remote", qor_quic::to_string(path.remote)),
                    qor_applog::display("local", qor_quic::to_string(path.local))});
}

asio::awaitable<void> log_events(qor_quic::PathEvents events, qor_quic::PathList now,
                                 std::string peer, std::string alpn) {
  // The layer tells a subscriber only of later changes; the paths in use
  // when the session began are logged as opened (and selected) first.
  for (const auto& p : now.paths) {
    log_path("path opened", p, peer, alpn);
    if (now.selected == p.id) log_path("path selected", p, peer, alpn);
  }
  for (;;) {
    auto ev = co_await events.next();
    if (!ev) co_return;
    if (ev->kind == qor_quic::PathEventKind::missed) {
      qor_applog::info(kTarget, "path events missed",
                       {qor_applog::text("peer", peer), qor_applog::text("alpn", alpn),
                        qor_applog::num("missed", ev->missed)});
      continue;
    }
    std::string_view message = "path opened";
    if (ev->kind == qor_quic::PathEventKind::closed) message = "path closed";
    if (ev->kind == qor_quic::PathEventKind::selected) message = "path selected";
    log_path(message, ev->path, peer, alpn);
  }
}

}  // namespace

void log_path_changes(const qor_async::asio::any_io_executor& ex,
                      const qor_quic::Connection& connection, const qor_record::ids::DeviceId& peer,
                      codes::Alpn alpn) {
  auto events = connection.path_events();
  qor_async::spawn(ex, log_events(std::move(events), connection.paths(), peer.short_text(),
                                  std::string(alpn.name())))
      .detach();
}

}  // namespace qor_net::endpoint
