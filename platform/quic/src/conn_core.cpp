// The connection's state machine around the QUIC adapter: packets in and
// out, timers, streams and their buffers, and the end of a connection.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core.hpp"

namespace qor_quic::detail {

namespace {

constexpr std::uint64_t kNever = ~std::uint64_t{0};
// Alert 120 (no_application_protocol) as a QUIC crypto error.
constexpr std::uint64_t kNoApplicationProtocol = 0x100 + 120;
// Datagrams one flush may put out before it yields to receiving.
constexpr std::size_t kMaxPacketsPerFlush = 64;
// How far sending may run ahead of the pacing schedule (1 ms).
constexpr std::uint64_t kPacingSlack = 1'000'000;

// The MTU of the route to `remote` from here: the kernel tells it for a
// socket connected to the address (the device's, or a smaller one it learnt
// for the route). 0 when it does not say.
int route_mtu(const SocketAddr& remote) {
  const bool v6 = remote.address().is_v6();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  int mtu = 0;
  socklen_t len = sizeof(mtu);
  const bool known =
      ::connect(fd, remote.data(), static_cast<socklen_t>(remote.size())) == 0 &&
      ::getsockopt(fd, v6 ? IPPROTO_IPV6 : IPPROTO_IP, v6 ? IPV6_MTU : IP_MTU, &mtu, &len) == 0;
  ::close(fd);
  return known ? mtu : 0;
}

// The largest UDP payload the route to `remote` carries: its MTU less the
// IP and UDP headers; 0 when unknown.
std::size_t route_payload(const SocketAddr& remote) {
  const int headers = remote.address().is_v6() ? 48 : 28;
  const int mtu = route_mtu(remote);
  return mtu > headers ? static_cast<std::size_t>(mtu - headers) : 0;
}

// The datagram size for a path to `remote` when it is a loopback address
// and the configuration asks for `wanted`: at most what the loopback
// device carries (someone may have lowered its MTU). 0 for any other path,
// or when the kernel does not say: such paths start small and probe.
std::size_t loopback_payload(const SocketAddr& remote, std::size_t wanted) {
  if (wanted <= kMaxUdpPayload || !remote.address().is_loopback()) return 0;
  const auto payload = std::min({wanted, kMaxConfiguredUdpPayload, route_payload(remote)});
  return payload > kMaxUdpPayload ? payload : 0;
}

// The largest datagram a connection probes for on a direct path to
// `remote`: what the route carries where that is more than an Ethernet
// frame (loopback, jumbo frames). 0 elsewhere: the QUIC machine's own
// discovery covers sizes up to kMaxUdpPayload, all such a path carries.
std::size_t probe_limit(const SocketAddr& remote) {
  constexpr int kEthernetMtu = 1500;
  if (route_mtu(remote) <= kEthernetMtu) return 0;
  return std::min(route_payload(remote), kMaxConfiguredUdpPayload);
}

// Sizes a probe tries, largest first, below `limit`: the route's own and,
// should the path behind it carry less (a forwarder listening on a local
// address, a switch without jumbo frames), those of common paths.
std::vector<std::size_t> probe_sizes(std::size_t limit) {
  std::vector<std::size_t> sizes{limit};
  for (std::size_t s : {kMaxUdpPayload, std::size_t{1406}, std::size_t{1232}})
    if (s < limit) sizes.push_back(s);
  return sizes;
}

SocketAddr from_sockaddr(const sockaddr_storage& ss) {
  SocketAddr a;
  std::memcpy(a.data(), &ss, ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return a;
}

bool same_path(const NetPath& a, const NetPath& b) {
  return a.local_len == b.local_len && a.remote_len == b.remote_len &&
         std::memcmp(&a.local, &b.local, a.local_len) == 0 &&
         std::memcmp(&a.remote, &b.remote, a.remote_len) == 0;
}

}  // namespace

// --- Signal ---------------------------------------------------------------

asio::awaitable<bool> Signal::wait() {
  try {
    co_await n_.notified();
  } catch (const boost::system::system_error&) {
    co_return false;  // the waiting task was cancelled
  }
  co_return true;
}

// --- StreamState ------------------------------------------------------------

StreamState::StreamState(ConnCore& c, std::int64_t i, bool send, bool recv)
    : conn(c), id(i), has_send(send), has_recv(recv) {}

void StreamState::append(const std::uint8_t* data, std::size_t len) {
  // Small writes get small buffers; a stream that writes in bulk gets the
  // full-size ones, which are reused.
  constexpr std::size_t kSmallChunk = 64 * 1024;
  while (len > 0) {
    if (chunks.empty() || chunks.back().size == chunks.back().cap) {
      if (len >= kSendChunk / 4 || written >= kSendChunk)
        chunks.push_back({conn.take_send_chunk(), 0, kSendChunk});
      else
        chunks.push_back(
            {std::make_unique_for_overwrite<std::uint8_t[]>(kSmallChunk), 0, kSmallChunk});
    }
    Chunk& c = chunks.back();
    std::size_t n = std::min(len, c.cap - c.size);
    std::memcpy(c.data.get() + c.size, data, n);
    c.size += n;
    data += n;
    len -= n;
    written += n;
  }
}

void StreamState::push_received(const std::uint8_t* data, std::size_t len) {
  constexpr std::size_t kChunk = 64 * 1024;
  // Bytes go to the lent buffer only while nothing waits before them.
  if (lent && rbuffered == 0 && lent_got < lent_cap) {
    std::size_t n = std::min(len, lent_cap - lent_got);
    std::memcpy(lent + lent_got, data, n);
    lent_got += n;
    data += n;
    len -= n;
  }
  rbuffered += len;
  while (len > 0) {
    if (rbuf.empty() || rbuf.back().size == rbuf.back().cap) {
      rbuf.push_back({std::make_unique_for_overwrite<std::uint8_t[]>(kChunk), 0, kChunk});
    }
    Chunk& c = rbuf.back();
    std::size_t n = std::min(len, c.cap - c.size);
    std::memcpy(c.data.get() + c.size, data, n);
    c.size += n;
    data += n;
    len -= n;
  }
}

std::size_t StreamState::take_received(std::uint8_t* out, std::size_t len) {
  std::size_t n = 0;
  len = std::min(len, rbuffered);
  while (n < len) {
    Chunk& front = rbuf.front();
    std::size_t take = std::min(len - n, front.size - rpos);
    std::memcpy(out + n, front.data.get() + rpos, take);
    n += take;
    rpos += take;
    if (rpos == front.size) {
      // A full chunk is done; the last one is reused while it has room.
      if (front.size == front.cap || rbuf.size() > 1)
        rbuf.pop_front();
      else
        front.size = 0;
      rpos = 0;
    }
  }
  rbuffered -= n;
  return n;
}

void StreamState::release_acked() {
  auto release_front = [&] {
    base += chunks.front().size;
    if (chunks.front().cap == kSendChunk) conn.give_send_chunk(std::move(chunks.front().data));
    chunks.pop_front();
  };
  while (!chunks.empty() && base + chunks.front().size <= acked &&
         chunks.front().size == chunks.front().cap) {
    release_front();
  }
  // A partly filled last chunk is released only once nothing more can be
  // appended to it.
  if (!chunks.empty() && chunks.size() == 1 && fin_requested &&
      base + chunks.front().size <= acked) {
    release_front();
  }
}

// --- PathEventQueue ---------------------------------------------------------

void PathEventQueue::push(PathEvent e) {
  if (ended) return;
  if (events.size() >= kCapacity) {
    ++missed;
  } else {
    events.push_back(std::move(e));
  }
  sig.notify();
}

void PathEventQueue::end() {
  ended = true;
  sig.notify();
}

// --- ConnOwner --------------------------------------------------------------

ConnOwner::~ConnOwner() {
  if (core) asio::post(core->executor(), [c = core] { c->on_unowned(); });
}

// --- ConnCore ---------------------------------------------------------------

ConnCore::ConnCore(std::shared_ptr<EndpointCore> ep, std::size_t sock, SocketAddr remote, bool dial)
    : dialler(dial),
      ep_(std::move(ep)),
      sock_(sock),
      fixed_payload_(loopback_payload(remote, ep_->cfg.transport.loopback_udp_payload)),
      remote_(remote),
      timer_(ep_->ex) {
  if (fixed_payload_ == 0 && sock != EndpointCore::kRelaySock) {
    probe_max_ = probe_limit(remote);
    start_probes(probe_max_);
  }
  path_ = ep_->local_path(sock);
  std::memcpy(&path_.remote, remote.data(), remote.size());
  path_.remote_len = static_cast<socklen_t>(remote.size());
  if (sock == EndpointCore::kRelaySock) {
    if (const auto* route = ep_->relay_route(remote)) relay_ = route->url.text();
  }
}

ConnCore::~ConnCore() = default;

const asio::any_io_executor& ConnCore::executor() const { return ep_->ex; }

std::uint64_t ConnCore::now() const { return ep_->now(); }

std::expected<std::shared_ptr<ConnCore>, Error> ConnCore::dial(std::shared_ptr<EndpointCore> ep,
                                                               std::size_t sock, SocketAddr remote,
                                                               std::string alpn,
                                                               const DeviceId& peer) {
  auto c = std::make_shared<ConnCore>(ep, sock, remote, true);
  QuicConn::Setup setup{c.get(),   ep->tls.get(),     ep->cfg.transport, c->path_,
                        ep->now(), c->fixed_payload_, c->probe_max_};
  auto q = QuicConn::client(setup, alpn, peer);
  if (!q) return std::unexpected(q.error());
  c->q_ = std::move(*q);
  c->alpn = std::move(alpn);
  c->peer = peer;
  for (const auto& cid : c->q_->own_cids()) c->route(cid);
  return c;
}

std::expected<std::shared_ptr<ConnCore>, Error> ConnCore::accept(std::shared_ptr<EndpointCore> ep,
                                                                 std::size_t sock,
                                                                 SocketAddr remote,
                                                                 const std::uint8_t* data,
                                                                 std::size_t len) {
  auto c = std::make_shared<ConnCore>(ep, sock, remote, false);
  QuicConn::Setup setup{c.get(),   ep->tls.get(),     ep->cfg.transport, c->path_,
                        ep->now(), c->fixed_payload_, c->probe_max_};
  auto q = QuicConn::server(setup, ep->cfg.alpns, data, len);
  if (!q) return std::unexpected(q.error());
  c->q_ = std::move(*q);
  for (const auto& cid : c->q_->own_cids()) c->route(cid);
  c->route(c->q_->original_cid());
  return c;
}

void ConnCore::route(const Cid& cid) {
  std::string key(cid.key());
  ep_->add_route(key, shared_from_this());
  routes_.push_back(std::move(key));
}

bool ConnCore::handshake_done() const { return established_; }

void ConnCore::on_datagram(std::size_t sock, const SocketAddr& from, const std::uint8_t* data,
                           std::size_t len) {
  // Counted here, published with the next flush: not a lock per datagram.
  rx_bytes_ += len;
  rx_datagrams_ += 1;
  if (phase_ == Phase::closing) {
    // The peer has not seen our close yet: say it again, ever more rarely.
    // Two ends that close at once would otherwise answer each other's close
    // without end, as fast as the link carries it.
    const std::uint64_t n = ++closing_rx_;
    if (!close_packet_.empty() && (n & (n - 1)) == 0)
      send_packets(close_packet_.data(), close_packet_.size(), close_packet_.size());
    return;
  }
  if (phase_ == Phase::ended || !q_) return;
  // The caller holds the connection: callbacks may end it.
  if (sock == sock_ && from == remote_) {
    handle(q_->read(path_, data, len, now()));
    return;
  }
  // Another path: a peer that moved, or the answer on a path being tried.
  NetPath p = ep_->local_path(sock);
  std::memcpy(&p.remote, from.data(), from.size());
  p.remote_len = static_cast<socklen_t>(from.size());
  handle(q_->read(p, data, len, now()));
}

void ConnCore::handle(Status st) {
  switch (st) {
    case Status::ok: return;
    case Status::draining: {
      CloseReason r = q_->peer_close();
      if (stateless_reset_) r = CloseReason{CloseKind::reset, 0, {}};
      terminate(std::move(r));
      return;
    }
    case Status::idle_timeout: terminate(CloseReason{CloseKind::idle_timeout, 0, {}}); return;
    case Status::failed: fail_here(); return;
  }
}

void ConnCore::fail_here() {
  if (!q_) return;
  NetPath p = path_;
  std::uint8_t buf[kMaxUdpPayload];
  std::size_t n = q_->write_error_close(p, buf, sizeof(buf), now());
  if (n > 0) send_packets(buf, n, n);
  terminate(q_->local_failure());
}

void ConnCore::abandon(std::string why) {
  if (!is_open() || handshake_done()) return;
  auto self = shared_from_this();
  abandoned_ = std::move(why);
  terminate(CloseReason{CloseKind::closed_here, 0, {}});
}

Error ConnCore::handshake_error() const {
  if (abandoned_) return Error::connect_failed(*abandoned_);
  {
    switch (q_ ? q_->check().failure : peer_failure_) {
      case PeerCheck::Failure::wrong_key: return Error::wrong_peer_key();
      case PeerCheck::Failure::bad_key:
        return Error::connect_failed("the peer's key is not a valid device key");
      case PeerCheck::Failure::no_key: return Error::connect_failed("the peer proved no key");
      case PeerCheck::Failure::none: break;
    }
  }
  if (reason_) {
    if (reason_->kind == CloseKind::transport_error && reason_->code == kNoApplicationProtocol)
      return Error::alpn_refused();
    return Error::connect_failed(reason_->text());
  }
  return Error::connect_failed("the handshake did not finish");
}

void ConnCore::publish_received() {
  if (rx_datagrams_ == 0) return;
  std::lock_guard lock(info_mu_);
  pstats_.bytes_received += std::exchange(rx_bytes_, 0);
  pstats_.datagrams_received += std::exchange(rx_datagrams_, 0);
}

void ConnCore::leave_open(CloseReason reason) {
  publish_received();
  {
    std::lock_guard lock(info_mu_);
    if (!reason_) reason_ = std::move(reason);
    if (q_) {
      peer_failure_ = q_->check().failure;
      final_rtt_ = std::chrono::nanoseconds(q_->smoothed_rtt());
      for (auto& [id, s] : streams_) lost_ += q_->stream_losses(id);
    }
  }
  emit(PathEventKind::closed);
  for (auto& w : subscribers_)
    if (auto s = w.lock()) s->end();
  subscribers_.clear();
  // The QUIC machine is no longer needed; its buffers and keys go now. It
  // references stream buffers, so it goes before them.
  q_.reset();
  for (auto& [id, s] : streams_) {
    s->chunks.clear();
    s->closed = true;
    s->counted_sender = false;
  }
  senders_ = 0;
  spare_chunks_.clear();
  wake_all();
  to_wake_.clear();
  streams_.clear();
  sendq_.clear();
  incoming_bi.clear();
  incoming_uni.clear();
}

void ConnCore::terminate(CloseReason reason) {
  if (phase_ == Phase::ended) return;
  if (phase_ != Phase::closing) leave_open(std::move(reason));
  phase_ = Phase::ended;
  timer_.cancel();
  armed_at_ = kNever;
  for (const auto& key : routes_) ep_->remove_route(key, this);
  routes_.clear();
  state_sig.notify();
  if (on_progress) on_progress();
  ep_->forget(this);
}

void ConnCore::wake_all() {
  state_sig.notify();
  accept_sig.notify();
  open_sig.notify();
  for (auto& [id, s] : streams_) {
    s->send_sig.notify();
    s->recv_sig.notify();
  }
}

void ConnCore::close(std::uint64_t code, std::string_view reason) {
  if (!is_open()) return;
  auto self = shared_from_this();
  if (code >= (std::uint64_t{1} << 62)) code = 0;
  NetPath p = path_;
  std::vector<std::uint8_t> buf(kMaxUdpPayload);
  std::size_t n = q_ ? q_->write_app_close(p, buf.data(), buf.size(), code, reason, now()) : 0;
  std::uint64_t pto = q_ ? q_->pto() : 0;
  if (n > 0) {
    buf.resize(n);
    close_packet_ = std::move(buf);
    send_packets(close_packet_.data(), n, n);
  }
  // Streams and waiters learn at once; the connection lingers for three
  // probe time-outs to repeat the close to a peer that missed it.
  leave_open(CloseReason{CloseKind::closed_here, code, std::string(reason)});
  if (n == 0 || pto == 0 || ep_->closed) {
    terminate(reason_.value_or(CloseReason{}));
    return;
  }
  phase_ = Phase::closing;
  closing_until_ = now() + 3 * pto;
  armed_at_ = kNever;
  arm_timer();
  state_sig.notify();
  if (on_progress) on_progress();
}

void ConnCore::close_from_endpoint() { close(0, {}); }

void ConnCore::on_unowned() {
  if (is_open()) close(0, {});
}

std::unique_ptr<std::uint8_t[]> ConnCore::take_send_chunk() {
  if (spare_chunks_.empty()) return std::make_unique_for_overwrite<std::uint8_t[]>(kSendChunk);
  auto c = std::move(spare_chunks_.back());
  spare_chunks_.pop_back();
  return c;
}

void ConnCore::give_send_chunk(std::unique_ptr<std::uint8_t[]> chunk) {
  // A few cover the turnover of a connection in full flow; more would only
  // hold memory.
  constexpr std::size_t kMaxSpare = 4;
  if (spare_chunks_.size() < kMaxSpare && is_open()) spare_chunks_.push_back(std::move(chunk));
}

void ConnCore::schedule_flush() {
  if (flush_posted_ || in_flush_ || !q_) return;
  flush_posted_ = true;
  asio::post(ep_->ex, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->flush();
  });
}

void ConnCore::apply_pending() {
  for (auto [id, n] : pending_consumed_) q_->consumed(id, n);
  pending_consumed_.clear();
  if (pending_bidi_credit_) q_->extend_peer_streams(true, std::exchange(pending_bidi_credit_, 0));
  if (pending_uni_credit_) q_->extend_peer_streams(false, std::exchange(pending_uni_credit_, 0));
}

void ConnCore::send_packets(const std::uint8_t* data, std::size_t len, std::size_t segment) {
  if (ep_->send(sock_, remote_, data, len, segment)) {
    std::size_t count = segment ? (len + segment - 1) / segment : 1;
    std::lock_guard lock(info_mu_);
    pstats_.bytes_sent += len;
    pstats_.datagrams_sent += count;
  }
}

void ConnCore::send_on(const NetPath& path, const std::uint8_t* data, std::size_t len) {
  const auto sock = ep_->sock_of(path);
  if (!sock) return;
  if (ep_->send(*sock, from_sockaddr(path.remote), data, len, len)) {
    // Counted on the connection's path: a tried path has figures of its
    // own only once the connection moves there.
    std::lock_guard lock(info_mu_);
    pstats_.bytes_sent += len;
    pstats_.datagrams_sent += 1;
  }
}

void ConnCore::flush() {
  publish_received();
  if (!q_ || phase_ == Phase::ended || phase_ == Phase::closing || in_flush_) return;
  in_flush_ = true;
  auto self = shared_from_this();
  for (auto& w : to_wake_) {
    if (std::exchange(w->wake_recv, false)) w->recv_sig.notify();
    if (std::exchange(w->wake_send, false)) w->send_sig.notify();
  }
  to_wake_.clear();
  apply_pending();
  if (conn_blocked_ && q_->data_left() > 0) requeue_blocked();
  const std::uint64_t ts = now();
  std::uint8_t* buf = ep_->tx_buffer();
  const std::size_t cap = ep_->tx_capacity();
  const std::size_t max_pkt = payload();
  const std::size_t gso = std::max<std::size_t>(1, ep_->gso_segments(sock_, max_pkt));
  std::size_t quantum = q_->send_quantum();
  std::size_t budget =
      std::clamp<std::size_t>(quantum / std::max<std::size_t>(max_pkt, 1), 1, kMaxPacketsPerFlush);
  // Whole batches only: a packet left over would cost a system call of its
  // own, and the next turn comes soon.
  if (budget > gso) budget -= budget % gso;
  std::size_t off = 0, segment = 0, in_batch = 0, packets = 0;
  bool failed = false;

  auto send_batch = [&] {
    if (off > 0) send_packets(buf, off, segment);
    off = 0;
    segment = 0;
    in_batch = 0;
  };

  if (!probe_size(ts)) {
    in_flush_ = false;
    fail_here();
    return;
  }
  StreamChunk vec[16];
  NetPath out_path;
  while (packets < budget) {
    if (off + max_pkt > cap) send_batch();
    StreamState* s = nullptr;
    while (!s && !sendq_.empty()) {
      StreamState* cand = find(sendq_.front());
      if (cand && cand->has_unsent() && !cand->flow_blocked && !cand->reset_here &&
          !cand->peer_stopped) {
        s = cand;
        break;
      }
      if (cand) cand->queued = false;
      sendq_.pop_front();
    }
    std::size_t nvec = 0;
    bool fin = false;
    if (s) {
      // Gather unsent bytes starting at `sent`.
      std::uint64_t pos = s->base;
      std::uint64_t total = 0;
      for (auto& c : s->chunks) {
        if (nvec == 16) break;
        std::uint64_t end = pos + c.size;
        if (end > s->sent) {
          std::uint64_t from = std::max(pos, s->sent);
          vec[nvec++] = {c.data.get() + (from - pos), static_cast<std::size_t>(end - from)};
          total += end - from;
          // One packet holds less than this: the rest waits for the next.
          if (total >= max_pkt) break;
        }
        pos = end;
      }
      fin = s->fin_requested && s->sent + total == s->written;
    }
    WriteResult r =
        q_->write(out_path, buf + off, max_pkt, s ? s->id : -1, vec, nvec, fin, true, ts);
    if (r.failed) {
      failed = true;
      break;
    }
    if (s && r.taken >= 0) {
      s->sent += static_cast<std::uint64_t>(r.taken);
      if (fin && s->sent == s->written) s->fin_sent = true;
    }
    if (s) {
      switch (r.stream) {
        case WriteResult::Stream::blocked:
          s->flow_blocked = true;
          // Held by the connection's window, not its own: no credit of its
          // own will come for it, so the window's growth requeues it.
          if (q_->stream_data_left(s->id) > 0) conn_blocked_ = true;
          break;
        case WriteResult::Stream::gone:
          s->sent = s->written;
          s->fin_sent = true;
          break;
        default: break;
      }
      // Round robin: the stream goes to the back after each turn. A write
      // that took none of its bytes (the congestion window full, or the
      // packet filled with what had to go first) was no turn: it keeps its
      // place, or streams written one after another would go out in another
      // order, and the peer would take them in that order.
      const bool had_turn = r.taken >= 0 || r.stream != WriteResult::Stream::ok;
      if (had_turn && !sendq_.empty() && sendq_.front() == s->id) {
        sendq_.pop_front();
        if (s->has_unsent() && !s->flow_blocked && r.stream != WriteResult::Stream::gone) {
          sendq_.push_back(s->id);
        } else {
          s->queued = false;
        }
      }
    }
    if (r.stream == WriteResult::Stream::more ||
        (s && r.packet == 0 && r.stream != WriteResult::Stream::ok)) {
      continue;  // the packet has room for more, or that stream could not go
    }
    if (r.packet == 0) break;
    if (!same_path(out_path, path_)) {
      // A probe or its answer on a path being tried: sent alone, there.
      if (off > 0) send_packets(buf, off, segment);
      send_on(out_path, buf + off, r.packet);
      off = 0;
      segment = 0;
      in_batch = 0;
      ++packets;
      continue;
    }
    if (in_batch > 0 && (r.packet > segment || in_batch >= gso)) {
      // Not of the batch's size: send the batch first, then start anew
      // with this packet at the front of the buffer.
      send_packets(buf, off, segment);
      std::memmove(buf, buf + off, r.packet);
      off = 0;
      segment = 0;
      in_batch = 0;
    }
    if (in_batch == 0) segment = r.packet;
    off += r.packet;
    ++in_batch;
    ++packets;
    if (r.packet < segment) send_batch();  // a short datagram ends a batch
  }
  send_batch();
  // The next send is paced from a moment a little before now: a wake-up
  // comes late by about that much anyway, and waking for every 64 KiB at a
  // high rate costs more than the spacing is worth.
  if (!failed && q_) q_->update_tx_time(ts > kPacingSlack ? ts - kPacingSlack : 0);
  in_flush_ = false;
  if (!failed && q_) {
    std::lock_guard lock(info_mu_);
    final_rtt_ = std::chrono::nanoseconds(q_->smoothed_rtt());
  }
  if (failed) {
    fail_here();
    return;
  }
  arm_timer();
  // More to send than the budget allowed: continue after pending receives.
  if (packets >= budget) schedule_flush();
}

std::size_t ConnCore::payload() const {
  if (fixed_payload_) return fixed_payload_;
  // On a path the peer moved to, before it is validated and probed, no
  // more than every path carries.
  if (probe_max_) return q_->sends_on(path_) ? payload_ : kMinUdpPayload;
  return std::min(q_->max_payload(), kMaxUdpPayload);
}

void ConnCore::start_probes(std::size_t limit) {
  limit = std::min(limit, probe_max_);
  payload_ = kMinUdpPayload;
  probe_sizes_.clear();
  if (limit > kMinUdpPayload) probe_sizes_ = probe_sizes(limit);
  probe_tries_ = 0;
  probe_id_.reset();
  // What answers for probes of an earlier path says nothing of this one.
  first_probe_ += probes_.size();
  probes_.clear();
}

bool ConnCore::probe_size(std::uint64_t t) {
  // Once the handshake is done (the dialler: confirmed), the peer's
  // parameters say whether it takes the padding.
  if (probe_sizes_.empty() || !established_) return true;
  // One probe at a time, until the QUIC machine has its answer: a probe
  // carries nothing it would send again, so one declared neither acked nor
  // lost (nothing sent after it arrived yet) still fills the congestion
  // window, and more of them could fill it all.
  if (probe_id_) return true;
  std::uint8_t* buf = ep_->tx_buffer();
  NetPath out_path;
  // What else is due (acknowledgements, window updates, data to send
  // again) goes first, in packets of its own, so that nothing in the
  // probe's packet needs sending again: the QUIC machine then always
  // reports what became of the probe. A probe timeout re-sends the frames
  // of the oldest packets in flight and, when such a packet is later
  // declared lost, says nothing of a probe in it; the connection would
  // wait for that answer for ever. When more is due than these few
  // packets, the probe waits for a later turn.
  constexpr int kAheadOfProbe = 4;
  for (int i = 0;; ++i) {
    if (i == kAheadOfProbe) return true;
    const auto w = q_->write(out_path, buf, payload(), -1, nullptr, 0, false, false, t);
    if (w.failed) return false;
    if (w.packet == 0) break;
    if (same_path(out_path, path_))
      send_packets(buf, w.packet, w.packet);
    else
      send_on(out_path, buf, w.packet);
  }
  const std::size_t size = std::min(probe_sizes_.front(), ep_->tx_capacity());
  const std::uint64_t id = first_probe_ + probes_.size();
  const auto r = q_->write_probe(out_path, buf, size, id, t);
  if (r.failed) return false;
  if (r.refused) {
    // A peer without the frame a probe is padded with: no probes, and the
    // smallest size every path carries.
    probe_sizes_.clear();
    return true;
  }
  if (r.packet == 0) return true;  // no room in the congestion window now
  if (same_path(out_path, path_))
    send_packets(buf, r.packet, r.packet);
  else
    send_on(out_path, buf, r.packet);
  // Without the probe, the packet carried what else was due: the probe
  // goes with a later one.
  if (r.probe) {
    probe_id_ = id;
    probes_.push_back(r.packet);
  }
  return true;
}

void ConnCore::on_probe_acked(std::uint64_t id) {
  if (id < first_probe_ || id - first_probe_ >= probes_.size()) return;
  // A probe declared lost that arrived after all counts too: the path
  // carried it. The sizes are tried largest first: those left to try are
  // all smaller.
  payload_ = std::max(payload_, probes_[id - first_probe_]);
  probe_sizes_.clear();
  probe_id_.reset();
}

void ConnCore::on_probe_lost(std::uint64_t id) {
  if (probe_id_ != id) return;
  probe_id_.reset();
  // A single loss may be the network's: a size fails after three.
  constexpr std::size_t kTries = 3;
  if (++probe_tries_ < kTries || probe_sizes_.empty()) return;
  probe_sizes_.erase(probe_sizes_.begin());
  probe_tries_ = 0;
}

void ConnCore::requeue_blocked() {
  conn_blocked_ = false;
  for (auto& [id, s] : streams_) {
    if (!s->flow_blocked || !s->has_unsent() || q_->stream_data_left(id) == 0) continue;
    s->flow_blocked = false;
    if (!s->queued) {
      s->queued = true;
      sendq_.push_back(id);
    }
  }
}

void ConnCore::arm_timer() {
  std::uint64_t at = kNever;
  if (phase_ == Phase::closing)
    at = closing_until_;
  else if (q_)
    at = q_->expiry();
  if (at == kNever) {
    if (armed_at_ != kNever) timer_.cancel();
    armed_at_ = kNever;
    return;
  }
  // A later deadline needs no new timer: the earlier one fires, finds
  // nothing due and re-arms.
  if (armed_at_ != kNever && armed_at_ <= at) return;
  std::uint64_t t = now();
  if (at <= t && !ep_->manual_clock) {
    // Due already: handled after the work at hand, without a timer's
    // system calls.
    if (!expiry_posted_) {
      expiry_posted_ = true;
      asio::post(ep_->ex, [w = weak_from_this()] {
        if (auto self = w.lock()) {
          self->expiry_posted_ = false;
          self->check_timer();
        }
      });
    }
    return;
  }
  armed_at_ = at;
  if (ep_->manual_clock) return;
  auto wait = std::chrono::nanoseconds(at > t ? at - t : 0);
  timer_.expires_after(wait);
  timer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) {
      self->armed_at_ = kNever;
      self->check_timer();
    }
  });
}

void ConnCore::check_timer() {
  if (phase_ == Phase::ended) return;
  std::uint64_t t = now();
  if (phase_ == Phase::closing) {
    if (t >= closing_until_)
      terminate(reason_.value_or(CloseReason{}));
    else
      arm_timer();
    return;
  }
  if (!q_) return;
  if (q_->expiry() <= t) {
    auto self = shared_from_this();
    handle(q_->handle_expiry(t));
    if (phase_ == Phase::ended) return;
    flush();
  } else {
    arm_timer();
  }
}

void ConnCore::wake_later(StreamState& s, bool recv, bool send) {
  const bool listed = s.wake_recv || s.wake_send;
  if (!listed && (recv || send)) {
    auto it = streams_.find(s.id);
    if (it == streams_.end()) return;
    to_wake_.push_back(it->second);
  }
  s.wake_recv = s.wake_recv || recv;
  s.wake_send = s.wake_send || send;
}

void ConnCore::return_credit(StreamState& s) {
  if (s.credit_returned || !q_ || q_->is_local_stream(s.id)) return;
  // Until the application takes the stream it keeps its place: else a peer
  // could open and end streams without limit while nobody takes them, each
  // queued with its buffer.
  if (!s.accepted) {
    s.credit_owed = true;
    return;
  }
  s.credit_returned = true;
  if ((s.id & 0x2) == 0)
    ++pending_bidi_credit_;
  else
    ++pending_uni_credit_;
}

StreamState* ConnCore::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<StreamState> ConnCore::make_stream(std::int64_t id) {
  bool uni = (id & 0x2) != 0;
  bool local = q_->is_local_stream(id);
  auto s = std::make_shared<StreamState>(*this, id, !uni || local, !uni || !local);
  streams_.emplace(id, s);
  return s;
}

ConnCore::OpenResult ConnCore::try_open(bool bidi, std::shared_ptr<StreamState>& out) {
  if (!q_ || !is_open()) return OpenResult::failed;
  std::int64_t id = -1;
  switch (q_->open_stream(bidi, id)) {
    case QuicConn::Open::ok: out = make_stream(id); return OpenResult::ok;
    case QuicConn::Open::blocked: return OpenResult::blocked;
    case QuicConn::Open::failed: break;
  }
  return OpenResult::failed;
}

std::uint64_t ConnCore::send_cap() const {
  return std::clamp<std::uint64_t>(kConnSendBuffer / std::max<std::size_t>(senders_, 1),
                                   kMinSendBuffer, kSendBuffer);
}

void ConnCore::note_sender(StreamState& s) {
  const bool active = s.buffered() > 0 && !s.closed;
  if (active == s.counted_sender) return;
  s.counted_sender = active;
  if (active)
    ++senders_;
  else
    --senders_;
}

void ConnCore::want_send(StreamState& s) {
  note_sender(s);
  if (!s.queued) {
    s.queued = true;
    sendq_.push_back(s.id);
  }
  schedule_flush();
}

void ConnCore::stream_consumed(StreamState& s, std::size_t n) {
  if (!q_ || n == 0) return;
  pending_consumed_.emplace_back(s.id, n);
  schedule_flush();
}

void ConnCore::reset_stream(StreamState& s, std::uint64_t code) {
  s.reset_here = true;
  if (q_ && !s.closed) q_->shutdown_write(s.id, code);
  schedule_flush();
}

void ConnCore::stop_stream(StreamState& s, std::uint64_t code) {
  s.stopped_here = true;
  // What is buffered will never be read: give the window back.
  std::size_t unread = s.rbuffered + std::exchange(s.lent_got, 0);
  s.rbuf.clear();
  s.rpos = 0;
  s.rbuffered = 0;
  if (q_ && !s.closed) {
    if (s.id & 0x2) return_credit(s);
    q_->shutdown_read(s.id, code);
    if (unread) pending_consumed_.emplace_back(s.id, unread);
  }
  schedule_flush();
}

void ConnCore::stream_accepted(StreamState& s) {
  s.accepted = true;
  if (s.reset_first) --reset_first_waiting_[(s.id & 0x2) ? 1 : 0];
  if (s.credit_owed) {
    return_credit(s);
    schedule_flush();
  }
}

void ConnCore::stream_dropped_send(StreamState& s) {
  if (!s.fin_requested && !s.reset_here && !s.peer_stopped && is_open()) {
    s.fin_requested = true;
    want_send(s);
  }
}

void ConnCore::stream_dropped_recv(StreamState& s) {
  if (!s.end_seen && !s.reset_code && !s.stopped_here && is_open()) stop_stream(s, 0);
  // A receive-only stream the QUIC machine will not close: forget it here.
  if ((s.id & 0x2) && q_ && !q_->is_local_stream(s.id)) streams_.erase(s.id);
}

// --- QUIC events ------------------------------------------------------------

void ConnCore::on_stream_opened(std::int64_t id) {
  auto s = make_stream(id);
  if ((id & 0x2) == 0)
    incoming_bi.push_back(std::move(s));
  else
    incoming_uni.push_back(std::move(s));
  accept_sig.notify();
}

void ConnCore::on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len,
                              bool fin) {
  StreamState* s = find(id);
  if (!s || s->stopped_here) {
    // Nobody will read it: free the window at once.
    if (len) pending_consumed_.emplace_back(id, len);
    return;
  }
  if (len) s->push_received(data, len);
  wake_later(*s, true, false);
  if (fin) {
    s->fin_received = true;
    // ngtcp2 0.12 does not close a stream the peer opened to send only
    // (it waits for a FIN of ours that never comes): its end frees the
    // peer's place here.
    if (id & 0x2) return_credit(*s);
  }
}

void ConnCore::on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) {
  StreamState* s = find(id);
  if (!s) return;
  if (offset + len > s->acked) s->acked = offset + len;
  s->release_acked();
  if (s->fin_sent && s->acked >= s->written) s->send_done = true;
  note_sender(*s);
  // A waiting writer is woken once a quarter of its buffer is free, not
  // for every acknowledgement: with many streams, each would wake for a
  // few packets.
  const std::uint64_t cap = send_cap();
  wake_later(*s, false, s->send_done || s->buffered() + cap / 4 <= cap);
}

void ConnCore::on_stream_reset(std::int64_t id, std::uint64_t code) {
  StreamState* s = find(id);
  if (!s) return;
  s->reset_code = code;
  if (id & 0x2) return_credit(*s);
  s->recv_sig.notify();
}

bool ConnCore::on_stream_reset_first(std::int64_t id, std::uint64_t code) {
  // Still the peer's stream, taken in its turn and read as reset: a peer that
  // gave up before its first byte left must not vanish from the order of
  // streams, or the application waits for it without end. Its place came
  // back to the peer at once, so a peer resetting streams nobody takes is
  // bounded here instead, by as many again as its limit.
  const bool uni = (id & 0x2) != 0;
  const std::uint64_t limit =
      uni ? ep_->cfg.transport.peer_uni_streams : ep_->cfg.transport.peer_bidi_streams;
  auto& waiting = reset_first_waiting_[uni ? 1 : 0];
  if (waiting >= limit) return false;
  ++waiting;
  auto s = std::make_shared<StreamState>(*this, id, !uni, true);
  s->reset_code = code;
  s->reset_first = true;
  // The QUIC machine keeps nothing of it: neither half moves again.
  s->closed = true;
  s->credit_returned = true;
  (uni ? incoming_uni : incoming_bi).push_back(std::move(s));
  accept_sig.notify();
  return true;
}

void ConnCore::on_stream_stop_sending(std::int64_t id, std::uint64_t code) {
  StreamState* s = find(id);
  if (!s || !s->has_send || s->reset_here || s->send_done) return;
  s->peer_stopped = true;
  if (!s->stop_code) s->stop_code = code;
  s->send_sig.notify();
}

void ConnCore::on_stream_closed(std::int64_t id, std::optional<std::uint64_t> code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  auto s = it->second;
  if (s->has_send && !s->reset_here && !(s->fin_sent && s->acked >= s->written) && code) {
    // Our sending side ended without us: the peer stopped it.
    s->peer_stopped = true;
    if (!s->stop_code) s->stop_code = code;
  }
  if (q_) {
    std::lock_guard lock(info_mu_);
    lost_ += q_->stream_losses(id);
  }
  if (s->fin_sent && s->acked >= s->written) s->send_done = true;
  s->closed = true;
  note_sender(*s);
  s->chunks.clear();
  s->send_sig.notify();
  s->recv_sig.notify();
  return_credit(*s);
  streams_.erase(it);
}

void ConnCore::on_stream_credit(std::int64_t id) {
  StreamState* s = find(id);
  if (!s) return;
  s->flow_blocked = false;
  if (s->has_unsent() && !s->queued) {
    s->queued = true;
    sendq_.push_back(id);
  }
  s->send_sig.notify();
}

void ConnCore::on_streams_available(bool) { open_sig.notify(); }

void ConnCore::on_handshake_completed() {
  if (dialler) return;  // the dialler waits for the acceptor's confirmation
  alpn = q_->alpn();
  if (q_->check().peer) peer = *q_->check().peer;
  phase_ = Phase::established;
  established_ = true;
  emit(PathEventKind::opened);
  emit(PathEventKind::selected);
  state_sig.notify();
  if (on_progress) on_progress();
}

void ConnCore::on_handshake_confirmed() {
  confirmed_ = true;
  if (!dialler) return;
  phase_ = Phase::established;
  established_ = true;
  emit(PathEventKind::opened);
  emit(PathEventKind::selected);
  state_sig.notify();
  if (on_progress) on_progress();
}

void ConnCore::on_new_cid(const Cid& cid) { route(cid); }

void ConnCore::on_retire_cid(const Cid& cid) {
  std::string key(cid.key());
  ep_->remove_route(key, this);
  std::erase(routes_, key);
}

void ConnCore::on_stateless_reset() { stateless_reset_ = true; }

void ConnCore::on_path_validated(const NetPath& p) {
  SocketAddr r = from_sockaddr(p.remote);
  const auto sock = ep_->sock_of(p);
  if (!sock || (*sock == sock_ && r == remote_)) return;
  // The peer moved (a NAT rebinding or a new address), or this side moved
  // off a relay: the old path is closed and the new one takes over.
  emit(PathEventKind::closed);
  publish_received();  // what came before belongs to the old path
  std::optional<std::string> relay;
  if (*sock == EndpointCore::kRelaySock) {
    if (const auto* route = ep_->relay_route(r)) relay = route->url.text();
  }
  {
    std::lock_guard lock(info_mu_);
    old_paths_.emplace_back(path_id_, pstats_);
    sock_ = *sock;
    remote_ = r;
    relay_ = std::move(relay);
    ++path_id_;
    pstats_ = {};
  }
  path_ = p;
  // A path that left this computer may carry no more than any path must:
  // the QUIC machine does not probe a connection that began with a fixed
  // size.
  if (fixed_payload_ && !r.address().is_loopback()) fixed_payload_ = kMinUdpPayload;
  // What passed on the old path says nothing of the new one: it starts
  // from the smallest size again and is probed up to what it carries (no
  // more than a relay's packets through one; no more than the connection
  // was set up for).
  if (probe_max_) {
    const std::size_t limit = *sock == EndpointCore::kRelaySock ? kMaxUdpPayload : probe_limit(r);
    start_probes(limit ? limit : kMaxUdpPayload);
  }
  emit(PathEventKind::opened);
  emit(PathEventKind::selected);
}

void ConnCore::try_path(std::size_t sock, const SocketAddr& to) {
  if (!q_ || !is_open() || (sock == sock_ && to == remote_)) return;
  NetPath p = ep_->local_path(sock);
  std::memcpy(&p.remote, to.data(), to.size());
  p.remote_len = static_cast<socklen_t>(to.size());
  if (q_->migrate(p, now())) flush();
}

// --- Paths and statistics ----------------------------------------------------

PathInfo ConnCore::path_info() const {
  PathInfo p;
  p.id = path_id_;
  p.remote = relay_ ? RemoteAddr(RelayAddr{*relay_}) : RemoteAddr(remote_);
  p.local = ep_->local_addr(sock_);
  p.stats = pstats_;
  return p;
}

void ConnCore::emit(PathEventKind kind) {
  PathEvent e;
  e.kind = kind;
  e.path = path_info();
  for (auto it = subscribers_.begin(); it != subscribers_.end();) {
    if (auto s = it->lock()) {
      s->push(e);
      ++it;
    } else {
      it = subscribers_.erase(it);
    }
  }
}

std::shared_ptr<PathEventQueue> ConnCore::subscribe() {
  auto q = std::make_shared<PathEventQueue>(ep_->ex);
  asio::post(ep_->ex, [self = shared_from_this(), q] {
    if (self->is_open())
      self->subscribers_.push_back(q);
    else
      q->end();
  });
  return q;
}

ConnectionStats ConnCore::stats() const {
  std::lock_guard lock(info_mu_);
  ConnectionStats st;
  st.paths = old_paths_;
  st.lost_packets = lost_;
  st.smoothed_rtt = final_rtt_;
  st.paths.emplace_back(path_id_, pstats_);
  for (const auto& [id, p] : st.paths) {
    st.bytes_sent += p.bytes_sent;
    st.bytes_received += p.bytes_received;
    st.datagrams_sent += p.datagrams_sent;
    st.datagrams_received += p.datagrams_received;
  }
  return st;
}

PathList ConnCore::paths() const {
  std::lock_guard lock(info_mu_);
  PathList l;
  if (phase_ == Phase::ended) return l;
  l.paths.push_back(path_info());
  l.selected = path_id_;
  return l;
}

}  // namespace qor_quic::detail
