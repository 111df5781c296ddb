// The endpoint: sockets, the receive loop, routing datagrams to their
// connections by connection id, new incoming connections, and dialling.

#include <ifaddrs.h>
#include <net/if.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "core.hpp"
#include "endpoint_access.hpp"
#include "qor/async/select.hpp"
#include "qor/async/task.hpp"
#include "qor/async/time.hpp"
#include "qor/clock/manual_clock.hpp"

namespace qor_quic {

using detail::ConnCore;
using detail::ConnOwner;
using detail::EndpointCore;

namespace detail {
namespace {

// Incoming connections nobody has taken yet; more are turned away.
constexpr std::size_t kAcceptBacklog = 256;
// How long a dial waits for one address before it also tries the next.
constexpr auto kNextAddressDelay = std::chrono::milliseconds(250);
// How long a dial tries its addresses alone before a relay joins in.
constexpr auto kRelayDelay = std::chrono::seconds(1);

// Fills the local half only. `sock_of` compares exactly these `local_len` bytes, so a path handed
// back by the QUIC machine matches the socket whose address was copied here.
NetPath local_path_of(const SocketAddr& a) {
  NetPath p;
  std::memcpy(&p.local, a.data(), a.size());
  p.local_len = static_cast<socklen_t>(a.size());
  return p;
}

// The length is cut to what the endpoint type can hold, because the copy would overrun it and
// `resize` throws beyond its capacity.
SocketAddr to_addr(const sockaddr_storage& ss, socklen_t len) {
  SocketAddr a;
  std::size_t n = std::min<std::size_t>(len, a.capacity());
  std::memcpy(a.data(), &ss, n);
  a.resize(n);
  return a;
}

}  // namespace

// Members are initialised in the order the class declares them, and two moves lean on that: `ex`
// copies the executor before `base_ex` moves it away, and `clock` reads `c.clock` before `cfg`
// takes the config. `tx_` has room for 64 datagrams of the largest payload, the same 64 that caps
// `gso_segments`.
EndpointCore::EndpointCore(asio::any_io_executor e, EndpointConfig c,
                           std::shared_ptr<TlsIdentity> t)
    : ex(asio::make_strand(e)),
      clock(c.clock ? c.clock : qor_clock::SystemClock::shared()),
      cfg(std::move(c)),
      tls(std::move(t)),
      base_ex(std::move(e)),
      relay_local_(synthetic_relay_addr(0)),
      relay_local_path_(local_path_of(relay_local_)),
      tx_(64 * kMaxUdpPayload) {
  relays->links_on = cfg.relay_links;
  relays->trust_cache->anchors = cfg.relay_anchors;
}

EndpointCore::~EndpointCore() = default;

// Nanoseconds on the endpoint's clock: 2 s and 5 ns give 2'000'000'005. The `ull` keeps the
// multiplication in 64 bits.
std::uint64_t EndpointCore::now() const {
  auto m = clock->monotonic();
  return m.secs() * 1'000'000'000ull + m.subsec_nanos();
}

// IPv4 is required and opened first, so `socks_[0]` is the IPv4 socket. Both configured families
// are checked before anything is bound, so a wrong one fails without a socket having been opened.
std::expected<void, Error> EndpointCore::open_sockets() {
  // Each step runs only while `ec` is clear, so the error reported is that of the first step that
  // failed. The socket joins `socks_` only at the end; a failed one closes as `s` goes out of
  // scope.
  auto open_one = [&](SocketAddr addr) -> std::expected<void, Error> {
    auto s = std::make_unique<Sock>(ex);
    boost::system::error_code ec;
    s->s.open(addr.protocol(), ec);
    // Without this an IPv6 wildcard socket may also claim the port for IPv4, and binding it to the
    // port the IPv4 socket already holds would fail.
    if (!ec && addr.address().is_v6()) s->s.set_option(asio::ip::v6_only(true), ec);
    if (!ec) s->s.bind(addr, ec);
    // Reads and writes go straight to the native handle, so a blocking socket would stall the
    // strand and with it the whole endpoint.
    if (!ec) s->s.non_blocking(true, ec);
    // The port the system chose is what peers are told to dial.
    if (!ec) s->local = s->s.local_endpoint(ec);
    if (ec)
      return std::unexpected(
          Error::bind_failed(to_string(addr), std::error_code(ec.value(), std::system_category())));
    s->path = local_path_of(s->local);
    grow_buffers(s->s.native_handle());
    s->gso = cfg.transport.segmentation_offload && enable_gso(s->s.native_handle());
    if (cfg.transport.segmentation_offload) enable_gro(s->s.native_handle());
    socks_.push_back(std::move(s));
    return {};
  };
  if (!cfg.ipv4.address().is_v4())
    return std::unexpected(Error::invalid_address(to_string(cfg.ipv4) + " is not an IPv4 address"));
  if (cfg.ipv6 && !cfg.ipv6->address().is_v6())
    return std::unexpected(
        Error::invalid_address(to_string(*cfg.ipv6) + " is not an IPv6 address"));
  if (auto r = open_one(cfg.ipv4); !r) return r;
  if (cfg.ipv6) {
    SocketAddr a6 = *cfg.ipv6;
    // With no IPv6 port configured, the one the system just gave the IPv4 socket is asked for, so
    // one port number serves both families when it is free.
    if (a6.port() == 0) a6.port(socks_[0]->local.port());
    (void)open_one(a6);  // optional: IPv4 alone is a working endpoint
  }
  return {};
}

// Must run after `open_sockets`, and on a core already held by a `shared_ptr`: the read loops call
// `shared_from_this`, so this could not be done in the constructor.
void EndpointCore::start() {
  for (std::size_t i = 0; i < socks_.size(); ++i) read_loop(i);
  if (auto manual = std::dynamic_pointer_cast<const qor_clock::ManualClock>(clock)) {
    // A test clock moves in jumps: every jump may make timers due.
    listener_ = manual->on_change([w = weak_from_this()] {
      // The clock may outlive the endpoint, and the test may move it on another thread. So the
      // listener holds only a weak pointer and posts to the strand, and the posted check is weak
      // as well, so a queued one does not keep the endpoint alive.
      if (auto self = w.lock())
        asio::post(self->ex, [w] {
          if (auto s = w.lock()) s->check_timers();
        });
    });
    listening_ = true;
    manual_clock = true;
  }
}

// Works on a copy: a connection that ends can call `forget`, which erases from `conns_` and would
// invalidate the iterator of a loop over it. The copy also keeps each connection alive through its
// own check.
void EndpointCore::check_timers() {
  std::vector<std::shared_ptr<ConnCore>> all;
  all.reserve(conns_.size());
  for (auto& [p, c] : conns_) all.push_back(c);
  for (auto& c : all) c->check_timer();
}

namespace {

// The close, posted to the strand. A runtime that stops before the strand
// runs it destroys it unrun; the endpoint and its connections hold each
// other, so it still lets go of them then, or they would never be freed.
class PostedClose {
 public:
  explicit PostedClose(std::shared_ptr<EndpointCore> core) : core_(std::move(core)) {}
  // The executor moves the handler around before running it. A moved-from `shared_ptr` is null, so
  // the destructors of the emptied copies do nothing and only the final holder can drop the
  // connections.
  PostedClose(PostedClose&&) noexcept = default;
  PostedClose& operator=(PostedClose&&) = delete;
  ~PostedClose() {
    if (core_) core_->drop_connections();
  }
  // `core_` is emptied before `close` runs, so the destructor that follows does not also drop the
  // connections. The pointer taken out lives until the call returns and keeps the core alive
  // through it.
  void operator()() { std::exchange(core_, nullptr)->close(); }

 private:
  std::shared_ptr<EndpointCore> core_;
};

}  // namespace

// `listening_` is set only after the same cast succeeded in `start`, so the result needs no check
// here. Clearing it makes a second call harmless.
void EndpointCore::stop_listening() {
  if (!listening_) return;
  std::dynamic_pointer_cast<const qor_clock::ManualClock>(clock)->remove_listener(listener_);
  listening_ = false;
}

void EndpointCore::request_close() {
  // The exchange lets one caller through, however many handles ask at once. `closed` turns true at
  // once, so the receive loops and waiting operations stop at their next check, while
  // `closed_done_` records that the work itself was done on the strand.
  if (closed.exchange(true)) return;
  asio::post(ex, PostedClose(shared_from_this()));
}

void EndpointCore::stop_relay_links() {
  // Outside the table's lock: a link's stop waits for its running status
  // hook, which takes it.
  for (auto& link : relays->take_links()) link->stop();
}

// Shares `closed_done_` with `close`, so whichever comes first does the work. Clearing the maps
// breaks the cycle of the endpoint holding connections that hold the endpoint. The sockets are
// left to the core's destruction.
void EndpointCore::drop_connections() {
  if (closed_done_) return;
  closed_done_ = true;
  closed = true;
  stop_listening();
  stop_relay_links();
  accept_q_.clear();
  touched_.clear();
  routes_.clear();
  conns_.clear();
}

void EndpointCore::close() {
  if (closed_done_) return;
  closed_done_ = true;
  closed = true;
  stop_listening();
  stop_relay_links();
  // Strong copies again: closing a connection may take it out of `conns_`, and the second pass
  // below still needs all of them.
  std::vector<std::shared_ptr<ConnCore>> all;
  for (auto& [p, c] : conns_) all.push_back(c);
  for (auto& c : all) {
    c->close_from_endpoint();
    // A connection already in its closing period ends now.
    if (c->phase() != ConnCore::Phase::ended) c->check_timer();
  }
  for (auto& c : all) {
    if (c->phase() == ConnCore::Phase::closing) c->close_from_endpoint();
  }
  accept_q_.clear();
  conns_.clear();
  routes_.clear();
  // Only after the connections are closed: `send` refuses once a socket is shut, so a close packet
  // could no longer leave. Closing also completes the pending `async_wait` with an error, and its
  // handler then lets go of the endpoint.
  for (auto& s : socks_) {
    boost::system::error_code ec;
    s->s.close(ec);
  }
  // Wakes the callers waiting in `accept`, who find `closed` set and return nothing.
  accept_sig_.notify();
}

// A connection can have many routes, one for each connection id, but a single entry in `conns_`,
// which is merely written again for the further ids.
void EndpointCore::add_route(const std::string& key, const std::shared_ptr<ConnCore>& c) {
  routes_[key] = c;
  conns_[c.get()] = c;
}

// Erases the key only while it still leads to `c`; if another connection has taken it over, that
// route stays. `conns_` is untouched, so a connection without routes is still owned until
// `forget`.
void EndpointCore::remove_route(const std::string& key, const ConnCore* c) {
  auto it = routes_.find(key);
  if (it != routes_.end() && it->second.get() == c) routes_.erase(it);
}

// `c` serves only as a key and is not dereferenced. These may be the last references to the
// connection, so a caller that goes on using it must hold its own.
void EndpointCore::forget(const ConnCore* c) {
  for (auto it = routes_.begin(); it != routes_.end();) {
    if (it->second.get() == c)
      it = routes_.erase(it);
    else
      ++it;
  }
  conns_.erase(c);
}

// Gives nothing when no socket has the address's family, for example an IPv6 address on an
// endpoint whose optional IPv6 socket did not open.
std::optional<std::size_t> EndpointCore::sock_for(const SocketAddr& to) const {
  std::optional<std::size_t> sock;
  for (std::size_t i = 0; i < socks_.size(); ++i) {
    if (socks_[i]->local.address().is_v6() == to.address().is_v6()) sock = i;
  }
  return sock;
}

// The relay's local address belongs to no real socket, so it is compared on its own and answered
// with `kRelaySock`, which must not be used as an index into `socks_`.
std::optional<std::size_t> EndpointCore::sock_of(const NetPath& path) const {
  auto same = [&](const NetPath& local) {
    return local.local_len == path.local_len &&
           std::memcmp(&local.local, &path.local, path.local_len) == 0;
  };
  if (same(relay_local_path_)) return kRelaySock;
  for (std::size_t i = 0; i < socks_.size(); ++i) {
    if (same(socks_[i]->path)) return i;
  }
  return std::nullopt;
}

std::size_t EndpointCore::gso_segments(std::size_t sock, std::size_t segment) const {
  // Without offload the kernel's size limit for one send does not apply, so the bound is the 64
  // datagrams `tx_` has room for.
  if (sock == kRelaySock || !socks_[sock]->gso) return 64;
  // One offloaded send carries at most 64 KiB and 64 datagrams.
  return std::clamp<std::size_t>(65000 / std::max<std::size_t>(segment, 1), 1, 64);
}

bool EndpointCore::send(std::size_t sock, const SocketAddr& to, const std::uint8_t* data,
                        std::size_t len, std::size_t segment) {
  if (sock == kRelaySock) return relay_send(to, data, len, segment);
  // The relay case has to be settled before this check, since `kRelaySock` lies far beyond the
  // real sockets. After `close` the sockets are no longer open and sending simply reports false.
  if (sock >= socks_.size() || !socks_[sock]->s.is_open()) return false;
  if (lose_sent_ && lose_sent_()) return true;  // lost on the way, as far as anyone here knows
  Sock& s = *socks_[sock];
  auto r = send_segments(s.s.native_handle(), reinterpret_cast<const sockaddr*>(to.data()),
                         static_cast<socklen_t>(to.size()), data, len, segment, s.gso);
  // `errno` is read directly after the failed call, before something else can overwrite it. The
  // flag is cleared for good, so `gso_segments` answers 64 for this socket from then on and later
  // batches skip the failing attempt.
  if (r == SendResult::failed && s.gso && errno == EIO) {
    // The device cannot offload after all: fall back to plain batches.
    s.gso = false;
    r = send_segments(s.s.native_handle(), reinterpret_cast<const sockaddr*>(to.data()),
                      static_cast<socklen_t>(to.size()), data, len, segment, false);
  }
  // A full socket buffer drops the datagrams; the QUIC machine sees them
  // lost and sends again, slower.
  return r == SendResult::ok;
}

// Waits for one readiness event; `read_ready` arms it again. The handler owns the endpoint, so a
// pending wait keeps it alive until the socket is closed or reports an error.
void EndpointCore::read_loop(std::size_t sock) {
  socks_[sock]->s.async_wait(asio::ip::udp::socket::wait_read,
                             [self = shared_from_this(), sock](boost::system::error_code ec) {
                               if (ec || self->closed) return;
                               self->read_ready(sock);
                             });
}

// Either arms a new wait or posts itself, never both, so each socket has a single chain of reads.
// `closed` is checked again because it can turn true while datagrams are being processed.
void EndpointCore::read_ready(std::size_t sock) {
  const bool more = on_readable(sock);
  if (closed) return;
  if (!more) {
    read_loop(sock);
    return;
  }
  // Datagrams are still waiting, and the socket tells only of new ones:
  // come back for them after what else is due.
  asio::post(ex, [self = shared_from_this(), sock] {
    if (!self->closed) self->read_ready(sock);
  });
}

// Takes up to 16 batches in one go. `more` stays true only when all 16 came back full, and
// `read_ready` then posts another turn instead of waiting.
bool EndpointCore::on_readable(std::size_t sock) {
  int fd = socks_[sock]->s.native_handle();
  bool more = true;
  // Bounded, so that sending gets its turn under a flood.
  for (int round = 0; round < 16 && !closed; ++round) {
    int n = rx_.receive(fd);
    if (n <= 0) {
      more = false;
      break;
    }
    for (int i = 0; i < n && !closed; ++i) {
      Datagram d = rx_.at(static_cast<std::size_t>(i));
      // A zero segment would leave `off` standing still, and the loop below would never end.
      if (d.len == 0 || d.segment == 0) continue;
      SocketAddr from = to_addr(*d.from, d.from_len);
      // The kernel may have joined several datagrams of one sender into one buffer. With `len`
      // 3000 and `segment` 1200 the pieces start at 0, 1200 and 2400 and measure 1200, 1200 and
      // 600 bytes.
      for (std::size_t off = 0; off < d.len && !closed; off += d.segment) {
        const std::size_t len = std::min(d.segment, d.len - off);
        if (lose_received_ && lose_received_(len)) continue;
        dispatch(sock, from, d.data + off, len);
      }
    }
    // A batch that is not full means the socket had run dry, which saves one more receive call
    // just to learn it.
    if (static_cast<std::size_t>(n) < RecvBatch::kCount) {
      more = false;
      break;
    }
  }
  // Flushing waits until the batches are processed, so a connection answers many datagrams with
  // one flush.
  flush_touched();
  return more;
}

// The list is taken out first, so entries added during a flush go into a fresh one and cannot
// disturb this loop. The local copies keep the connections alive even if a flush makes the
// endpoint forget one. `clear` is needed because a moved-from vector has no promised content.
void EndpointCore::flush_touched() {
  auto touched = std::move(touched_);
  touched_.clear();
  for (auto& c : touched) c->flush();
}

void EndpointCore::dispatch(std::size_t sock, const SocketAddr& from, std::uint8_t* data,
                            std::size_t len) {
  auto cid = QuicConn::dest_cid(data, len);
  if (!cid) return;
  auto it = routes_.find(cid->key());
  if (it != routes_.end()) {
    // A copy, not a reference: handling the datagram can change `routes_`, which may invalidate
    // `it` and drop the map's own pointer.
    auto c = it->second;
    c->on_datagram(sock, from, data, len);
    // Datagrams tend to come in runs for one connection, so the last entry is compared first and
    // the full search runs only when the connection changes. Each connection is listed once.
    if (touched_.empty() || touched_.back() != c) {
      if (std::find(touched_.begin(), touched_.end(), c) == touched_.end()) touched_.push_back(c);
    }
    return;
  }
  // Only an Initial packet can begin a connection. Others with an unknown id are dropped without
  // an answer.
  if (closed || !QuicConn::is_initial(data, len)) return;
  if (accept_q_.size() >= kAcceptBacklog) return;  // the peer tries again later
  auto c = ConnCore::accept(shared_from_this(), sock, from, data, len);
  if (!c) return;
  // The queue holds the only strong reference to this owner; the connection itself keeps a weak
  // one. Dropping the entry untaken therefore closes the connection.
  auto owner = std::make_shared<ConnOwner>(*c);
  (*c)->owner = owner;
  accept_q_.push_back(std::move(owner));
  accept_sig_.notify();
  (*c)->on_datagram(sock, from, data, len);
  touched_.push_back(*c);
}

// Returns nothing both when the endpoint closes and when the caller cancels. `closed` is looked at
// before the queue, so connections still queued are not handed out after a close.
asio::awaitable<std::optional<std::shared_ptr<ConnOwner>>> EndpointCore::accept() {
  auto self = shared_from_this();
  for (;;) {
    if (closed) co_return std::nullopt;
    while (!accept_q_.empty()) {
      auto o = std::move(accept_q_.front());
      accept_q_.pop_front();
      // One that already failed is of no use to the caller.
      if (o->core->phase() != ConnCore::Phase::ended) co_return o;
    }
    // A wake-up is no promise of a connection: all waiters are woken and another may have taken
    // it, hence the loop.
    if (!co_await accept_sig_.wait()) co_return std::nullopt;
  }
}

namespace {

// Tries the peer's addresses directly, one a turn, while the connection
// still goes through the relay; the connection moves to the first that
// answers. Only the dialler moves: the peer follows it.
asio::awaitable<void> try_direct(std::weak_ptr<ConnCore> weak, std::vector<SocketAddr> candidates,
                                 qor_clock::SharedClock clock, std::chrono::milliseconds first,
                                 std::chrono::milliseconds every) {
  co_await qor_async::sleep(clock, first);
  for (std::size_t turn = 0;; ++turn) {
    {
      // The strong pointer lives only inside this block. Held across the sleep, it would keep a
      // connection alive that its application has already let go of.
      auto c = weak.lock();
      if (!c || !c->is_open() || c->sock() != EndpointCore::kRelaySock) co_return;
      // Goes round the list: with 3 candidates, turn 4 tries index 1. The list must not be empty,
      // which `move_off_relay` makes sure of before it starts this.
      const SocketAddr& to = candidates[turn % candidates.size()];
      if (auto sock = c->endpoint().sock_for(to)) c->try_path(*sock, to);
    }
    co_await qor_async::sleep(clock, every);
  }
}

}  // namespace

void EndpointCore::move_off_relay(const std::shared_ptr<ConnCore>& conn,
                                  const std::vector<SocketAddr>& addrs) {
  std::vector<SocketAddr> candidates;
  for (const auto& a : addrs) {
    // An unspecified address names no host, and one without a socket of its family could never be
    // tried; neither should use up a turn.
    if (a.address().is_unspecified() || !sock_for(a)) continue;
    candidates.push_back(a);
  }
  if (candidates.empty()) return;
  qor_async::spawn(
      ex, try_direct(conn, std::move(candidates), clock, relay_probe_first, relay_probe_every))
      .detach();
}

// Races the addresses: each gets a head start of 250 ms over the next, the relay joins after 1 s,
// and a failure with nothing else in flight moves on at once. Errors along the way are kept in
// `last_error` and reported only when all ways are used up.
asio::awaitable<std::expected<std::shared_ptr<ConnOwner>, Error>> EndpointCore::connect(
    DeviceId peer, std::vector<SocketAddr> addrs, std::string alpn, std::optional<RelayUrl> relay) {
  auto self = shared_from_this();
  if (closed) co_return std::unexpected(Error::endpoint_closed());
  if (!is_valid_device_id(peer))
    co_return std::unexpected(Error::invalid_key("not an Ed25519 point"));
  if (addrs.empty() && !relay) co_return std::unexpected(Error::no_address());

  // Any attempt's change of phase wakes the loop below.
  qor_async::Notify progress;
  std::vector<std::shared_ptr<ConnOwner>> attempts;
  std::optional<Error> last_error;
  std::size_t next = 0;
  // With no relay given this starts out true, so the checks below need not ask whether there is
  // one.
  bool relay_tried = !relay;
  auto started_at = clock->monotonic();
  const auto relay_due = started_at.saturating_add(kRelayDelay);

  // True only when an attempt is under way. `attempts` must hold the owner, since the connection
  // closes when its last owner goes.
  auto start = [&](std::size_t sock, const SocketAddr& to) {
    auto c = ConnCore::dial(shared_from_this(), sock, to, alpn, peer);
    if (!c) {
      last_error = c.error();
      return false;
    }
    (*c)->on_progress = [progress]() mutable { progress.notify_one(); };
    auto owner = std::make_shared<ConnOwner>(*c);
    (*c)->owner = owner;
    attempts.push_back(owner);
    (*c)->flush();
    return true;
  };
  // Starts at most one attempt, passing over addresses that cannot be dialled. `next` counts the
  // skipped ones too, so it marks how much of the list is used rather than how many attempts were
  // made.
  auto start_next = [&] {
    while (next < addrs.size()) {
      SocketAddr to = addrs[next++];
      if (to.address().is_v4() && to.address().to_v4().is_unspecified()) continue;
      const auto sock = sock_for(to);
      if (!sock) {
        last_error = Error::connect_failed("no socket for the address family of " + to_string(to));
        continue;
      }
      if (start(*sock, to)) return;
    }
  };
  auto start_relayed = [&] {
    // Set before the checks that can fail. Otherwise a missing link would leave the relay untried,
    // and the loop below would come back here without end.
    relay_tried = true;
    if (!relays->link_of(*relay)) {
      last_error = Error::connect_failed(
          fmt::format("this device has no link to the relay {}", relay->text()));
      return;
    }
    const auto to = relay_addr(*relay, peer);
    if (!to) {
      last_error = Error::connect_failed("too many devices reached through relays");
      return;
    }
    (void)start(kRelaySock, *to);
  };
  auto give_up = [&] {
    // The callbacks go first, so closing the attempts cannot notify a `connect` that is finishing.
    for (auto& a : attempts) a->core->on_progress = nullptr;
    attempts.clear();  // the owners close what is still open
  };

  start_next();
  // With no usable address there is nothing to wait for, so the relay does not sit out its 1 s
  // delay.
  if (attempts.empty() && next >= addrs.size() && !relay_tried) start_relayed();
  for (;;) {
    bool any_open = false;
    for (auto& a : attempts) {
      ConnCore& c = *a->core;
      if (c.handshake_done() && c.is_open()) {
        auto winner = a;
        c.on_progress = nullptr;
        std::erase(attempts, winner);
        give_up();
        if (c.sock() == kRelaySock) move_off_relay(a->core, addrs);
        co_return winner;
      }
      // A plain `connect_failed` may be replaced by what a later attempt reports, but an error of
      // another kind, once stored, stays.
      if (c.is_open()) {
        any_open = true;
      } else if (!last_error || last_error->kind() == ErrorKind::connect_failed) {
        // Prefer what the peer said about itself over a bare failure.
        last_error = c.handshake_error();
      }
    }
    // Only after the loop above has read the errors of the failed attempts, because this releases
    // them.
    std::erase_if(attempts, [](auto& a) { return !a->core->is_open(); });
    if (closed) {
      give_up();
      co_return std::unexpected(Error::endpoint_closed());
    }
    // `last_error` can still be empty here, for instance when the list held only the unspecified
    // IPv4 address, which is skipped without an error.
    if (!any_open && next >= addrs.size() && relay_tried) {
      give_up();
      co_return std::unexpected(
          last_error.value_or(Error::connect_failed("no address could be used")));
    }
    // Each pass through here uses up an address or marks the relay as tried, so repeating at once
    // comes to an end.
    if (!any_open) {
      // Nothing is in flight: the next address, else the relay, at once.
      if (next < addrs.size())
        start_next();
      else
        start_relayed();
      continue;
    }
    // Wait for an attempt to move on, or for the next address or the relay
    // to be due.
    std::optional<qor_clock::MonoTime> due;
    // Times count from the start of the call, not from the last wake-up, so a wake-up by an
    // attempt delays nothing. With one address used the next is due at 250 ms, with two at 500 ms;
    // with five used it would be 1250 ms, and an untried relay at 1000 ms comes first.
    if (next < addrs.size())
      due = started_at.saturating_add(kNextAddressDelay * static_cast<int>(next));
    if (!relay_tried && (!due || relay_due < *due)) due = relay_due;
    bool now_due = false;
    bool cancelled = false;
    try {
      if (due) {
        auto r =
            co_await qor_async::select(progress.notified(), qor_async::sleep_until(clock, *due));
        // Index 1 is the sleep, the second operand: the time came before an attempt made progress.
        now_due = r.index() == 1;
      } else {
        co_await progress.notified();
      }
    } catch (const boost::system::system_error&) {
      cancelled = true;
    }
    // A cancellation that crossed a wake-up is still seen.
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cancelled || cs.cancelled() != asio::cancellation_type::none) {
      give_up();
      co_return std::unexpected(Error::cancelled());
    }
    // The relay and the next address are each checked against their own time, since one wake-up
    // may find both due or only the earlier one.
    if (now_due) {
      const auto now = clock->monotonic();
      if (!relay_tried && !(now < relay_due)) start_relayed();
      if (next < addrs.size() &&
          !(now < started_at.saturating_add(kNextAddressDelay * static_cast<int>(next))))
        start_next();
    }
  }
}

}  // namespace detail

// --- Public handles ---------------------------------------------------------

std::string to_string(const SocketAddr& a) {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (a.address().is_v6()) return fmt::format("[{}]:{}", a.address().to_string(), a.port());
  return fmt::format("{}:{}", a.address().to_string(), a.port());
}

std::string to_string(const RemoteAddr& a) {
  if (auto* s = std::get_if<SocketAddr>(&a)) return to_string(*s);
  return "relay " + std::get<RelayAddr>(a).url;
}

std::expected<Endpoint, Error> Endpoint::bind(boost::asio::any_io_executor ex,
                                              EndpointConfig config) {
  // The identity is made first, so a bad key fails before a socket is opened.
  auto tls = detail::TlsIdentity::make(config.secret_key);
  if (!tls) return std::unexpected(tls.error());
  return detail::EndpointAccess::bind(std::move(ex), std::move(config), std::move(*tls));
}

std::expected<Endpoint, Error> detail::EndpointAccess::bind(boost::asio::any_io_executor ex,
                                                            EndpointConfig config,
                                                            std::shared_ptr<TlsIdentity> tls) {
  auto core = std::make_shared<EndpointCore>(std::move(ex), std::move(config), std::move(tls));
  // Before `start` no handler holds the core, so returning here frees it together with the sockets
  // it opened.
  if (auto r = core->open_sockets(); !r) return std::unexpected(r.error());
  core->start();
  return Endpoint(std::move(core));
}

void detail::EndpointAccess::feed(Endpoint& endpoint, const SocketAddr& from,
                                  std::span<const std::vector<std::uint8_t>> datagrams) {
  // Dispatches on the calling thread as if the datagrams had come on socket 0, without hopping to
  // the strand, so nothing else may be running there meanwhile.
  auto& core = *endpoint.core_;
  for (const auto& d : datagrams) {
    if (core.closed) break;
    // The receive path hands ngtcp2 a writable buffer; so do we.
    std::vector<std::uint8_t> copy(d);
    if (!copy.empty()) core.dispatch(0, from, copy.data(), copy.size());
  }
  core.flush_touched();
}

void detail::EndpointAccess::set_receive_loss(Endpoint& endpoint, std::function<bool()> lose) {
  // Fills the same hook as `set_receive_loss_by_size`, ignoring the size, so the later of the two
  // calls wins.
  endpoint.core_->lose_received_ = [lose = std::move(lose)](std::size_t) { return lose(); };
}

bool detail::EndpointAccess::probing_settled(const Connection& connection) {
  return connection.core().probing_settled();
}

void detail::EndpointAccess::set_receive_loss_by_size(Endpoint& endpoint,
                                                      std::function<bool(std::size_t)> lose) {
  endpoint.core_->lose_received_ = std::move(lose);
}

void detail::EndpointAccess::set_send_loss(Endpoint& endpoint, std::function<bool()> lose) {
  endpoint.core_->lose_sent_ = std::move(lose);
}

void detail::EndpointAccess::set_relay_probe_times(Endpoint& endpoint,
                                                   std::chrono::milliseconds first,
                                                   std::chrono::milliseconds every) {
  // `move_off_relay` copies both times when it starts its probing, so a change affects only
  // probing that begins later.
  endpoint.core_->relay_probe_first = first;
  endpoint.core_->relay_probe_every = every;
}

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core)
    : core_(core), closer_(nullptr, [core](void*) { core->request_close(); }) {}

DeviceId Endpoint::id() const { return core_->tls->id(); }

std::vector<SocketAddr> Endpoint::local_addrs() const {
  std::vector<SocketAddr> out;
  for (auto& s : core_->socks_) out.push_back(s->local);
  return out;
}

std::vector<SocketAddr> Endpoint::known_addrs() const {
  std::vector<SocketAddr> out;
  bool any = false;
  for (auto& s : core_->socks_) {
    if (s->local.address().is_unspecified())
      any = true;
    else
      out.push_back(s->local);
  }
  // Sockets bound to a concrete address need no look at the interfaces.
  if (!any) return out;
  ifaddrs* list = nullptr;
  // When the interfaces cannot be listed, the concrete addresses found so far are still returned.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface entry may carry no address at all, and one that is down cannot be reached.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    for (auto& s : core_->socks_) {
      if (!s->local.address().is_unspecified()) continue;
      // The IPv6 socket takes IPv6 traffic only, so each wildcard socket stands for the interface
      // addresses of its own family.
      if ((fam == AF_INET6) != s->local.address().is_v6()) continue;
      SocketAddr a;
      std::memcpy(a.data(), i->ifa_addr,
                  fam == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
      a.resize(fam == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
      // After the copy, because setting the port depends on the address family just copied in.
      // Peers need the socket's port, which an interface address does not carry.
      a.port(s->local.port());
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  ::freeifaddrs(list);
  return out;
}

// True as soon as a close is requested, possibly before it has run on the strand.
bool Endpoint::is_closed() const { return core_->closed; }

Task<std::optional<Incoming>> Endpoint::accept() {
  // The copy keeps the core alive across the wait even if this handle goes away meanwhile.
  auto core = core_;
  auto o = co_await detail::on_strand(core->ex, core->accept());
  if (!o) co_return std::nullopt;
  co_return Incoming(std::move(*o));
}

Task<std::expected<Connection, Error>> Endpoint::connect(DeviceId peer,
                                                         std::vector<SocketAddr> addrs,
                                                         std::string alpn) {
  auto core = core_;
  auto r = co_await detail::on_strand(
      core->ex, core->connect(peer, std::move(addrs), std::move(alpn), std::nullopt));
  if (!r) co_return std::unexpected(r.error());
  co_return Connection(std::move(*r));
}

void Endpoint::close() { core_->request_close(); }

namespace {
Task<void> close_on(std::shared_ptr<EndpointCore> core) {
  // Set here too, so a later `request_close` posts nothing. If one is already posted,
  // `closed_done_` lets whichever runs first do the work.
  core->closed = true;
  core->close();
  co_return;
}
}  // namespace

// Unlike `close`, this resumes the caller only after the close has run on the strand.
Task<void> Endpoint::close_and_wait() {
  auto core = core_;
  co_await detail::on_strand(core->ex, close_on(core));
}

Incoming::Incoming(std::shared_ptr<ConnOwner> owner) : owner_(std::move(owner)) {}
Incoming::Incoming(Incoming&&) noexcept = default;
Incoming& Incoming::operator=(Incoming&&) noexcept = default;
Incoming::~Incoming() = default;

SocketAddr Incoming::remote() const {
  auto p = owner_->core->paths();
  if (!p.paths.empty()) {
    if (auto* a = std::get_if<SocketAddr>(&p.paths.front().remote)) return *a;
  }
  return {};
}

namespace {

// Taking the owner by value keeps the connection from being closed while this waits. The state is
// checked before each wait, so a handshake that finished or failed earlier is answered at once.
Task<std::expected<std::shared_ptr<ConnOwner>, Error>> handshake_on(
    std::shared_ptr<ConnOwner> owner) {
  ConnCore& c = *owner->core;
  for (;;) {
    if (c.handshake_done() && c.is_open()) co_return owner;
    if (!c.is_open()) co_return std::unexpected(c.handshake_error());
    bool woken = co_await c.state_sig.wait();
    if (!woken) co_return std::unexpected(Error::cancelled());
  }
}

}  // namespace

Task<std::expected<Accepted, Error>> Incoming::handshake() {
  if (!owner_) co_return std::unexpected(Error::connect_failed("the handshake was already taken"));
  auto owner = owner_;
  auto r = co_await detail::on_strand(owner->core->executor(), handshake_on(owner));
  if (!r) co_return std::unexpected(r.error());
  // Given up only on success: after a cancelled wait the `Incoming` still owns the connection and
  // `handshake` can be called again.
  owner_.reset();
  ConnCore& c = *owner->core;
  Accepted a{Connection(owner), c.alpn, c.peer};
  co_return a;
}

}  // namespace qor_quic
