// The endpoint's relays: a link to each, the status list callers watch, and
// datagrams to and from peers by way of a link.

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "core.hpp"
#include "qor/quic/endpoint.hpp"

namespace qor_quic {

namespace detail {

namespace {

// (relay, peer) pairs an endpoint keeps an address for: enough for every
// device of many families, few enough that a relay naming ever new keys
// cannot make the table grow without end.
constexpr std::size_t kMaxRelayRoutes = std::size_t{1} << 16;

// The zero byte parts the URL text from the raw key bytes, and the relay is part of the key: one
// peer reached through two relays gets two entries, and so two addresses.
std::string route_key(std::string_view url_text, const DeviceId& peer) {
  std::string key(url_text);
  key.push_back('\0');
  key.append(reinterpret_cast<const char*>(peer.bytes.data()), peer.bytes.size());
  return key;
}

// Call with `table.mu` held, as both callers do, so the status list stays in step with `entries`.
// A URL that is not in the list changes nothing.
void set_status(RelayTable& table, const RelayStatus& status) {
  table.status.send_modify([&](RelayStatusList& list) {
    for (RelayStatus& s : list) {
      if (s.url == status.url) s = status;
    }
  });
}

// The pointer leads into `table.entries`, so use it only while `table.mu` is held and before the
// entries change.
RelayTable::Entry* find_entry(RelayTable& table, const RelayUrl& url) {
  for (auto& e : table.entries) {
    if (e.url == url) return &e;
  }
  return nullptr;
}

// The link's status, unless its relay was taken off (or put on again with
// a link of its own) since.
void report(RelayTable& table, std::uint64_t generation, const RelayStatus& status) {
  // A link calls this from its status hook with its own hook lock held, so the lock order is hook
  // lock first, `table.mu` second. Calling a link's `stop`, which takes the hook lock, under
  // `table.mu` could deadlock.
  std::lock_guard lock(table.mu);
  for (const auto& e : table.entries) {
    if (e.generation == generation) {
      set_status(table, status);
      return;
    }
  }
}

std::shared_ptr<RelayLink> make_link(const std::shared_ptr<EndpointCore>& core, const RelayUrl& url,
                                     std::uint64_t generation) {
  // The hooks hold weak pointers because the core owns the table, the table the link, and the link
  // its hooks: a strong one would close that ring and keep the endpoint alive.
  std::weak_ptr<EndpointCore> weak = core;
  std::weak_ptr<RelayTable> weak_table = core->relays;
  RelayLink::Hooks hooks;
  hooks.status = [weak_table, generation](const RelayStatus& s) {
    if (auto t = weak_table.lock()) report(*t, generation, s);
  };
  // Shared, its text made once: a packet's trip to the strand copies a
  // pointer, and its lookup formats no URL.
  auto named = std::make_shared<const std::pair<RelayUrl, std::string>>(url, url.text());
  hooks.packets = [weak, named](std::vector<RelayedPacket> packets) {
    auto c = weak.lock();
    if (!c || c->closed) return;
    // Routes and connections are used without a lock, so the work moves from the link's strand to
    // the core's executor. The core is looked up again there, as it may be gone by the time the
    // handler runs.
    asio::post(c->ex, [weak, named, packets = std::move(packets)]() mutable {
      if (auto c = weak.lock()) c->relay_received(named->first, named->second, std::move(packets));
    });
  };
  hooks.peer_not_here = [weak, url](const DeviceId& peer) {
    auto c = weak.lock();
    if (!c || c->closed) return;
    asio::post(c->ex, [weak, url, peer] {
      if (auto c = weak.lock()) c->relay_peer_gone(url, peer);
    });
  };
  return RelayLink::start(asio::make_strand(core->base_ex), url, core->cfg.secret_key,
                          core->relays->trust_loader(), core->clock, std::move(hooks));
}

}  // namespace

// Turns a route number into an address that QUIC code can treat like any other. The number goes
// big-endian into the last four bytes: 258 gives 0, 0, 1, 2, which is 100::102 with port 1.
// `relay_route` reads it back and must change together with this.
SocketAddr synthetic_relay_addr(std::uint32_t n) {
  asio::ip::address_v6::bytes_type b{};
  b[0] = 0x01;  // 100::/64, the prefix set aside for discarding (RFC 6666)
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(n >> (8 * (3 - i)));
  return SocketAddr(asio::ip::address_v6(b), 1);
}

RelayLink::TrustLoader RelayTable::trust_loader() const {
  return [cache = trust_cache]()
             -> std::expected<std::shared_ptr<const qor_relay::ClientTrust>, qor_relay::TlsError> {
    // The lock stays held during the load, so links starting together read the anchors once: the
    // others wait and then find the first one's result.
    std::lock_guard lock(cache->mu);
    if (cache->trust) return cache->trust;
    auto loaded = qor_relay::ClientTrust::load(cache->anchors);
    // Only a success is kept. After a failure the next attempt loads again.
    if (loaded) cache->trust = *loaded;
    return loaded;
  };
}

// Null means either an unknown relay or an entry whose link is not in place yet. The returned
// pointer keeps the link alive after the lock is let go.
std::shared_ptr<RelayLink> RelayTable::link_of(const RelayUrl& url) {
  std::lock_guard lock(mu);
  auto* e = find_entry(*this, url);
  return e ? e->link : nullptr;
}

// The caller must stop each link it gets, since a running link keeps itself alive. The entries
// stay, with null links.
std::vector<std::shared_ptr<RelayLink>> RelayTable::take_links() {
  std::lock_guard lock(mu);
  // `insert_relay` checks this flag again once its link has started, so a link that was being made
  // during this call is stopped there.
  links_on = false;  // none starts after this
  std::vector<std::shared_ptr<RelayLink>> out;
  for (auto& e : entries) {
    if (e.link) out.push_back(std::move(e.link));
  }
  return out;
}

std::optional<SocketAddr> EndpointCore::relay_addr(const RelayUrl& url, const DeviceId& peer) {
  return relay_addr(url, url.text(), peer);
}

std::optional<SocketAddr> EndpointCore::relay_addr(const RelayUrl& url, std::string_view url_text,
                                                   const DeviceId& peer) {
  auto key = route_key(url_text, peer);
  if (auto it = relay_route_index_.find(key); it != relay_route_index_.end())
    return synthetic_relay_addr(it->second + 1);
  // A full table still answers for the pairs it knows; only new pairs get nothing.
  if (relay_routes_.size() >= kMaxRelayRoutes) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(relay_routes_.size());
  // A route's address is its index plus one, so the first pair gets 100::1. Routes may only be
  // appended: taking one out would make later addresses name other peers.
  relay_routes_.push_back({url, peer});
  relay_route_index_.emplace(std::move(key), n);
  return synthetic_relay_addr(n + 1);
}

// The inverse of `synthetic_relay_addr`: null for an address of another form or a number never
// given out. Use the pointer before another route is added, which may move the storage.
const EndpointCore::RelayRoute* EndpointCore::relay_route(const SocketAddr& addr) const {
  if (!addr.address().is_v6() || addr.port() != 1) return nullptr;
  const auto b = addr.address().to_v6().to_bytes();
  if (b[0] != 0x01) return nullptr;
  for (int i = 1; i < 12; ++i) {
    if (b[i] != 0) return nullptr;
  }
  std::uint32_t n = 0;
  for (int i = 12; i < 16; ++i) n = (n << 8) | b[i];
  if (n == 0 || n > relay_routes_.size()) return nullptr;
  return &relay_routes_[n - 1];
}

// False means that no route or link was found or that some packet was not queued; others of the
// same call may still have gone into the queue.
bool EndpointCore::relay_send(const SocketAddr& to, const std::uint8_t* data, std::size_t len,
                              std::size_t segment) {
  const RelayRoute* route = relay_route(to);
  if (!route) return false;
  auto link = relays->link_of(route->url);
  if (!link) return false;
  // A `segment` of 0 marks the data as one packet. Otherwise 3000 bytes with a segment of 1200 go
  // as 1200, 1200 and 600.
  return link->send_segments(route->peer, std::span(data, len), segment == 0 ? len : segment);
}

void EndpointCore::relay_received(const RelayUrl& url, std::string_view url_text,
                                  std::vector<RelayedPacket> packets) {
  // A batch is mostly one peer's packets: its address is looked up once
  // for each run of them.
  const DeviceId* last_from = nullptr;
  std::optional<SocketAddr> addr;
  for (auto& p : packets) {
    if (closed) return;
    if (p.bytes.empty()) continue;
    // Packets from A, A, B, A cost three lookups. The pointer into `packets` holds because the
    // vector is not resized in the loop.
    if (!last_from || p.from != *last_from) {
      addr = relay_addr(url, url_text, p.from);
      last_from = &p.from;
    }
    // The route table is full and this peer is new, so its packets are dropped.
    if (!addr) continue;
    dispatch(kRelaySock, *addr, p.bytes.data(), p.bytes.size());
  }
  // Once for the lot, as for a batch read from a socket: one flight of
  // acknowledgements and data rather than one per packet.
  flush_touched();
}

void EndpointCore::relay_peer_gone(const RelayUrl& url, const DeviceId& peer) {
  // Looked up without adding: a peer with no route here has no connection to give up, and the
  // relay's notice must not use up a place in the table.
  auto it = relay_route_index_.find(route_key(url.text(), peer));
  if (it == relay_route_index_.end()) return;
  const SocketAddr addr = synthetic_relay_addr(it->second + 1);
  // Gathered first and abandoned afterwards, so that `conns_` may change meanwhile without
  // upsetting the loop over it.
  std::vector<std::shared_ptr<ConnCore>> dialling;
  for (auto& [p, c] : conns_) {
    // Only connections still in their handshake are given up; an established one is left alone.
    if (c->sock() == kRelaySock && c->remote() == addr && c->is_open() && !c->handshake_done())
      dialling.push_back(c);
  }
  for (auto& c : dialling)
    c->abandon(fmt::format("the device has no link to the relay {}", url.text()));
}

}  // namespace detail

void Endpoint::insert_relay(const RelayUrl& url) {
  auto& table = *core_->relays;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(table.mu);
    if (detail::find_entry(table, url)) return;
    generation = table.next_generation++;
    // The entry goes in before its link exists, so that a second call with the same URL returns
    // early and the link's first status report finds its generation.
    table.entries.push_back({url, nullptr, generation});
    table.status.send_modify([&](RelayStatusList& list) {
      list.push_back(RelayStatus{url, RelayStatus::State::connecting, {}, {}});
    });
    // With links off, the relay stays listed as connecting until `set_relay_status` says
    // otherwise.
    if (!table.links_on) return;
  }
  // Started outside the lock: the link's status hook takes it.
  auto link = detail::make_link(core_, url, generation);
  {
    std::lock_guard lock(table.mu);
    for (auto& e : table.entries) {
      // Matched by generation, not URL: if the relay was removed and added again meanwhile, the
      // URL would match but the entry awaits another link.
      if (e.generation == generation && table.links_on) {
        e.link = std::move(link);
        return;
      }
    }
  }
  // Taken off, or the endpoint closed, while it started.
  link->stop();
}

void Endpoint::remove_relay(const RelayUrl& url) {
  auto& table = *core_->relays;
  std::shared_ptr<detail::RelayLink> link;
  {
    std::lock_guard lock(table.mu);
    const auto it = std::find_if(table.entries.begin(), table.entries.end(),
                                 [&](const auto& e) { return e.url == url; });
    if (it == table.entries.end()) return;
    link = std::move(it->link);
    table.entries.erase(it);
    table.status.send_modify([&](RelayStatusList& list) {
      std::erase_if(list, [&](const RelayStatus& s) { return s.url == url; });
    });
  }
  // Stopped after the lock is released, because `stop` waits for a running hook and the status
  // hook may be waiting for `table.mu`.
  if (link) link->stop();
}

std::vector<RelayUrl> Endpoint::relays() const {
  auto& table = *core_->relays;
  std::lock_guard lock(table.mu);
  std::vector<RelayUrl> out;
  for (const auto& e : table.entries) out.push_back(e.url);
  return out;
}

RelayStatusList Endpoint::relay_status() const { return core_->relays->status.borrow(); }

qor_async::watch::Receiver<RelayStatusList> Endpoint::watch_relays() const {
  return core_->relays->status.subscribe();
}

// No generation is checked here, so a later report from the relay's own link replaces this status.
bool Endpoint::set_relay_status(RelayStatus status) {
  auto& table = *core_->relays;
  std::lock_guard lock(table.mu);
  if (!detail::find_entry(table, status.url)) return false;
  detail::set_status(table, status);
  return true;
}

Task<std::expected<Connection, Error>> Endpoint::connect(DeviceId peer,
                                                         std::vector<SocketAddr> addrs,
                                                         std::string alpn,
                                                         std::optional<RelayUrl> relay) {
  // The local copy keeps the core alive while this coroutine is suspended; nothing after the wait
  // touches the `Endpoint`.
  auto core = core_;
  auto r = co_await detail::on_strand(
      core->ex, core->connect(peer, std::move(addrs), std::move(alpn), std::move(relay)));
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(*r));
}

}  // namespace qor_quic
