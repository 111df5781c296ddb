#pragma once
// The live state behind the public handles: endpoint, connection, stream.
// All of it runs on the endpoint's strand, one handler at a time; public
// operations hop onto the strand, so callers may run on any thread.

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qor/async/notify.hpp"
#include "qor/clock/clock.hpp"
#include "qor/quic/connection.hpp"
#include "qor/quic/endpoint.hpp"
#include "quic_conn.hpp"
#include "relay_table.hpp"
#include "udp_io.hpp"

namespace qor_quic::detail {

namespace asio = boost::asio;

// Wakes every coroutine waiting on it (the async kit's Notify). Waiters
// re-check their condition after each wake; a check followed by `wait`
// cannot miss a notification because nothing else runs on the strand in
// between.
class Signal {
 public:
  void notify() { n_.notify_waiters(); }
  // False when the waiting operation itself was cancelled by its caller.
  asio::awaitable<bool> wait();

 private:
  qor_async::Notify n_;
};

class ConnCore;
class EndpointCore;

// Runs `op` on the strand and resumes the caller on its own executor.
// Cancelling the caller cancels `op` (on the strand). The caller's
// cancellation reaches `op` through a signal that both sides own: co_spawn's
// own forwarding in Boost 1.81 can emit into a handler that has already been
// freed when the cancellation and the completion cross.
template <typename T>
asio::awaitable<T> on_strand(const asio::any_io_executor& strand, asio::awaitable<T> op) {
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  // Nothing can cancel the caller: no signal to forward.
  if (!slot.is_connected())
    co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
  auto sig = std::make_shared<asio::cancellation_signal>();
  slot.assign([sig, strand](asio::cancellation_type type) {
    asio::post(strand, [sig, type] { sig->emit(type); });
  });
  // For T = void, `co_return` of a void expression returns nothing.
  co_return co_await asio::co_spawn(strand, std::move(op),
                                    asio::bind_cancellation_slot(sig->slot(), asio::use_awaitable));
}

// The size of a stream's send buffers once it writes in bulk.
inline constexpr std::size_t kSendChunk = std::size_t{1} << 20;
// How much may wait in a stream's send buffer, sent or not yet
// acknowledged: up to 4 MiB, less when many streams send at once, so that
// all of them together hold about 16 MiB (whose copies stay in the caches
// better than 16 times 4 MiB), but never less than 1 MiB.
inline constexpr std::uint64_t kSendBuffer = 4u << 20;
inline constexpr std::uint64_t kMinSendBuffer = 1u << 20;
inline constexpr std::uint64_t kConnSendBuffer = 16u << 20;

class StreamState {
 public:
  StreamState(ConnCore& conn, std::int64_t id, bool has_send, bool has_recv);

  ConnCore& conn;
  const std::int64_t id;

  // Send side. Bytes stay in `chunks` at fixed addresses until the peer
  // acknowledged them: the QUIC machine keeps pointers for retransmission.
  struct Chunk {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::size_t cap = 0;
  };
  bool has_send;
  std::deque<Chunk> chunks;
  std::uint64_t base = 0;     // stream offset of chunks.front()
  std::uint64_t written = 0;  // bytes appended by the writer
  std::uint64_t sent = 0;     // bytes handed to the QUIC machine
  std::uint64_t acked = 0;    // contiguous bytes acknowledged
  bool fin_requested = false;
  bool fin_sent = false;
  bool reset_here = false;
  bool flow_blocked = false;
  bool queued = false;  // in the connection's send queue
  // The peer asked us to stop sending, with its code.
  bool peer_stopped = false;
  std::optional<std::uint64_t> stop_code;
  bool send_done = false;  // everything acknowledged

  // Receive side.
  bool has_recv;
  // Received bytes not yet read, in chunks filled one after another.
  std::deque<Chunk> rbuf;
  std::size_t rpos = 0;  // read position in rbuf.front()
  std::size_t rbuffered = 0;
  // A reader waiting with an empty buffer lends it: what arrives goes
  // there directly rather than through `rbuf`, one copy fewer.
  std::uint8_t* lent = nullptr;
  std::size_t lent_cap = 0;
  std::size_t lent_got = 0;
  void push_received(const std::uint8_t* data, std::size_t len);
  std::size_t take_received(std::uint8_t* out, std::size_t len);
  bool fin_received = false;
  bool end_seen = false;  // the reader was told the stream ended
  bool stopped_here = false;
  std::optional<std::uint64_t> reset_code;  // the peer reset its side

  bool closed = false;           // the QUIC machine is done with it
  bool credit_returned = false;  // the peer may open another in its place
  // A peer's stream ended before the application took it: its place is
  // given back once it is taken.
  bool accepted = false;
  bool credit_owed = false;
  // Reset by the peer before anything else of it came: not in the
  // connection's table, its place already given back.
  bool reset_first = false;
  // Listed to be woken after the datagrams at hand: its reader, its writer.
  bool wake_recv = false;
  bool wake_send = false;
  bool counted_sender = false;  // in the connection's count of senders
  Signal send_sig;
  Signal recv_sig;

  bool has_unsent() const { return sent < written || (fin_requested && !fin_sent); }
  void append(const std::uint8_t* data, std::size_t len);
  void release_acked();
  std::uint64_t buffered() const { return written - acked; }
};

class PathEventQueue {
 public:
  static constexpr std::size_t kCapacity = 64;
  explicit PathEventQueue(const asio::any_io_executor& ex) : executor(ex) {}
  asio::any_io_executor executor;
  void push(PathEvent e);
  void end();
  std::deque<PathEvent> events;
  std::uint64_t missed = 0;
  bool ended = false;
  Signal sig;
};

// Held by every public handle of a connection; the last one to go closes it.
class ConnOwner {
 public:
  explicit ConnOwner(std::shared_ptr<ConnCore> c) : core(std::move(c)) {}
  ~ConnOwner();
  std::shared_ptr<ConnCore> core;
};

class ConnCore final : public QuicEvents, public std::enable_shared_from_this<ConnCore> {
 public:
  enum class Phase : std::uint8_t { handshake, established, closing, ended };

  ConnCore(std::shared_ptr<EndpointCore> ep, std::size_t sock, SocketAddr remote, bool dialler);
  ~ConnCore() override;

  static std::expected<std::shared_ptr<ConnCore>, Error> dial(std::shared_ptr<EndpointCore> ep,
                                                              std::size_t sock, SocketAddr remote,
                                                              std::string alpn,
                                                              const DeviceId& peer);
  static std::expected<std::shared_ptr<ConnCore>, Error> accept(std::shared_ptr<EndpointCore> ep,
                                                                std::size_t sock, SocketAddr remote,
                                                                const std::uint8_t* data,
                                                                std::size_t len);

  // From the endpoint.
  // A datagram that came on socket `sock` (or a relay) from `from`.
  void on_datagram(std::size_t sock, const SocketAddr& from, const std::uint8_t* data,
                   std::size_t len);
  // Dialler: starts moving the connection to `to` by way of `sock`; it
  // moves once the peer answers there.
  void try_path(std::size_t sock, const SocketAddr& to);
  void flush();
  void check_timer();
  void close_from_endpoint();

  // The send buffer each stream may fill now, and the count behind it of
  // streams with bytes not yet acknowledged.
  std::uint64_t send_cap() const;
  void note_sender(StreamState& s);

  // Send buffers of the full size (`kSendChunk`), kept once acknowledged for
  // the next writes of any stream: a fresh one costs a page fault per page.
  std::unique_ptr<std::uint8_t[]> take_send_chunk();
  void give_send_chunk(std::unique_ptr<std::uint8_t[]> chunk);

  // From the handles.
  void close(std::uint64_t code, std::string_view reason);
  void on_unowned();
  void schedule_flush();
  void stream_consumed(StreamState& s, std::size_t n);
  void want_send(StreamState& s);
  void stream_dropped_send(StreamState& s);
  void stream_dropped_recv(StreamState& s);
  void reset_stream(StreamState& s, std::uint64_t code);
  void stop_stream(StreamState& s, std::uint64_t code);
  // The application took a peer's stream from the incoming queue.
  void stream_accepted(StreamState& s);
  enum class OpenResult : std::uint8_t { ok, blocked, failed };
  OpenResult try_open(bool bidi, std::shared_ptr<StreamState>& out);

  // Ends a connection still in its handshake: the peer cannot be reached
  // this way (`why` becomes the connect's failure).
  void abandon(std::string why);
  std::size_t sock() const { return sock_; }
  const SocketAddr& remote() const { return remote_; }

  // Safe from any thread.
  Phase phase() const { return phase_.load(); }
  bool is_open() const {
    auto p = phase_.load();
    return p == Phase::handshake || p == Phase::established;
  }
  std::optional<CloseReason> reason() const {
    std::lock_guard lock(info_mu_);
    return reason_;
  }
  bool handshake_done() const;
  // Why a failed handshake failed, in the caller's terms.
  Error handshake_error() const;
  ConnectionStats stats() const;
  PathList paths() const;
  std::shared_ptr<PathEventQueue> subscribe();

  const asio::any_io_executor& executor() const;
  EndpointCore& endpoint() { return *ep_; }

  bool dialler;
  std::string alpn;
  DeviceId peer{};
  std::weak_ptr<ConnOwner> owner;
  Signal state_sig;   // handshake done or connection ended
  Signal accept_sig;  // a peer stream arrived
  Signal open_sig;    // more streams may be opened
  std::deque<std::shared_ptr<StreamState>> incoming_bi;
  std::deque<std::shared_ptr<StreamState>> incoming_uni;
  // Told about every change of phase (used by a connect racing attempts).
  std::function<void()> on_progress;

  // QuicEvents
  void on_stream_opened(std::int64_t id) override;
  void on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len,
                      bool fin) override;
  void on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) override;
  void on_stream_reset(std::int64_t id, std::uint64_t code) override;
  bool on_stream_reset_first(std::int64_t id, std::uint64_t code) override;
  void on_stream_stop_sending(std::int64_t id, std::uint64_t code) override;
  void on_stream_closed(std::int64_t id, std::optional<std::uint64_t> code) override;
  void on_stream_credit(std::int64_t id) override;
  void on_streams_available(bool bidi) override;
  void on_handshake_completed() override;
  void on_handshake_confirmed() override;
  void on_new_cid(const Cid& cid) override;
  void on_retire_cid(const Cid& cid) override;
  void on_stateless_reset() override;
  void on_path_validated(const NetPath& path) override;
  void on_probe_acked(std::uint64_t id) override;
  void on_probe_lost(std::uint64_t id) override;

  // The datagram size packets take now.
  std::size_t payload() const;
  // No size probe is left to send or in flight on the current path.
  bool probing_settled() const { return probe_sizes_.empty() && !probe_id_; }

 private:
  // Sends the next size probe when one is due; false when the QUIC machine
  // failed.
  bool probe_size(std::uint64_t now);
  void start_probes(std::size_t limit);
  std::uint64_t now() const;
  void handle(Status st);
  void fail_here();
  void terminate(CloseReason reason);
  void leave_open(CloseReason reason);
  void send_packets(const std::uint8_t* data, std::size_t len, std::size_t segment);
  void send_on(const NetPath& path, const std::uint8_t* data, std::size_t len);
  void publish_received();
  void requeue_blocked();
  void arm_timer();
  void apply_pending();
  void route(const Cid& cid);
  StreamState* find(std::int64_t id);
  void return_credit(StreamState& s);
  void wake_later(StreamState& s, bool recv, bool send);
  std::shared_ptr<StreamState> make_stream(std::int64_t id);
  void wake_all();
  void emit(PathEventKind kind);
  PathInfo path_info() const;

  std::shared_ptr<EndpointCore> ep_;
  std::size_t sock_;
  // The datagram size configured for a loopback path; 0 on other paths
  // (and when none is configured), whose size the QUIC machine discovers.
  std::size_t fixed_payload_ = 0;
  // Datagram sizes probed here, on a path whose route carries more than the
  // QUIC machine's own discovery tries (0: not probing): the largest the
  // connection may use; the largest a probe showed to pass, which packets
  // take; the sizes still to try, largest first; and the probes sent on
  // the current path (ids from `first_probe_` on), with their sizes.
  std::size_t probe_max_ = 0;
  std::size_t payload_ = kMinUdpPayload;
  std::vector<std::size_t> probe_sizes_;
  std::size_t probe_tries_ = 0;
  std::optional<std::uint64_t> probe_id_;  // in flight
  std::uint64_t first_probe_ = 0;
  std::vector<std::size_t> probes_;  // by id - first_probe_
  std::unique_ptr<QuicConn> q_;
  NetPath path_;
  SocketAddr remote_;
  // The relay's URL while the path goes through one.
  std::optional<std::string> relay_;
  // Why `abandon` ended the handshake.
  std::optional<std::string> abandoned_;
  std::uint32_t path_id_ = 0;
  std::atomic<Phase> phase_{Phase::handshake};
  bool confirmed_ = false;
  bool established_ = false;
  PeerCheck::Failure peer_failure_ = PeerCheck::Failure::none;
  bool stateless_reset_ = false;
  std::optional<CloseReason> reason_;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::int64_t> sendq_;
  // Readers and writers to wake once the datagrams at hand are processed,
  // rather than once per packet.
  std::vector<std::shared_ptr<StreamState>> to_wake_;
  std::vector<std::pair<std::int64_t, std::uint64_t>> pending_consumed_;
  std::uint64_t pending_bidi_credit_ = 0;
  std::uint64_t pending_uni_credit_ = 0;
  // Peer streams reset before anything else of them came and not yet taken
  // (bidirectional, unidirectional): their places are no longer counted.
  std::uint64_t reset_first_waiting_[2] = {0, 0};
  std::vector<std::string> routes_;
  std::vector<std::unique_ptr<std::uint8_t[]>> spare_chunks_;
  bool flush_posted_ = false;
  bool in_flush_ = false;
  // A stream waits for the connection's window (not its own) to grow.
  bool conn_blocked_ = false;

  asio::steady_timer timer_;
  std::uint64_t armed_at_ = ~std::uint64_t{0};
  bool expiry_posted_ = false;
  std::size_t senders_ = 0;
  // Closing period: the CONNECTION_CLOSE we sent, repeated when the peer
  // keeps talking, until `closing_until_`.
  std::vector<std::uint8_t> close_packet_;
  std::uint64_t closing_until_ = 0;
  // Datagrams received while closing: the close is said again only at the
  // 1st, 2nd, 4th, 8th … of them.
  std::uint64_t closing_rx_ = 0;

  // What other threads read (statistics, paths, the close reason) changes
  // under this lock; the executor alone writes it.
  mutable std::mutex info_mu_;
  PathStats pstats_;
  // Paths the connection moved off, with their final figures.
  std::vector<std::pair<std::uint32_t, PathStats>> old_paths_;
  // Received since the last flush, not yet in `pstats_`.
  std::uint64_t rx_bytes_ = 0;
  std::uint64_t rx_datagrams_ = 0;
  std::uint64_t lost_ = 0;
  std::chrono::nanoseconds final_rtt_{0};
  std::vector<std::weak_ptr<PathEventQueue>> subscribers_;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor ex, EndpointConfig cfg, std::shared_ptr<TlsIdentity> tls);
  ~EndpointCore();

  std::expected<void, Error> open_sockets();
  void start();
  // On the executor.
  void close();
  // From any thread: closes on the executor soon.
  void request_close();
  // Lets go of every connection without a word to the peers: only for a
  // close that the executor will never run (its runtime has stopped).
  void drop_connections();

  asio::awaitable<std::optional<std::shared_ptr<ConnOwner>>> accept();
  asio::awaitable<std::expected<std::shared_ptr<ConnOwner>, Error>> connect(
      DeviceId peer, std::vector<SocketAddr> addrs, std::string alpn,
      std::optional<RelayUrl> relay);

  // For connections.
  std::uint64_t now() const;
  void add_route(const std::string& key, const std::shared_ptr<ConnCore>& c);
  void remove_route(const std::string& key, const ConnCore* c);
  void forget(const ConnCore* c);
  // Sends `len` bytes as datagrams of `segment` bytes (the last may be
  // shorter). False when the socket could take nothing now.
  bool send(std::size_t sock, const SocketAddr& to, const std::uint8_t* data, std::size_t len,
            std::size_t segment);
  std::uint8_t* tx_buffer() { return tx_.data(); }
  std::size_t tx_capacity() const { return tx_.size(); }
  const NetPath& local_path(std::size_t sock) const {
    return sock == kRelaySock ? relay_local_path_ : socks_[sock]->path;
  }
  // The socket a datagram to `to` leaves by: the last of its family.
  std::optional<std::size_t> sock_for(const SocketAddr& to) const;
  // The socket (or `kRelaySock`) whose local address the path names.
  std::optional<std::size_t> sock_of(const NetPath& path) const;
  SocketAddr local_addr(std::size_t sock) const {
    return sock == kRelaySock ? relay_local_ : socks_[sock]->local;
  }
  // How many datagrams of `segment` bytes one send may carry.
  std::size_t gso_segments(std::size_t sock, std::size_t segment) const;

  // Paths through relays. Each (relay, peer) pair stands behind an address
  // no socket sees, which is all the QUIC machine knows of it; datagrams
  // "sent" from `kRelaySock` go through the relay's link instead.
  static constexpr std::size_t kRelaySock = 1000;
  // The pair's address, made on first use; none once the endpoint has as
  // many pairs as it keeps.
  std::optional<SocketAddr> relay_addr(const RelayUrl& url, const DeviceId& peer);
  // The same with the URL's text at hand (for every packet a link brings).
  std::optional<SocketAddr> relay_addr(const RelayUrl& url, std::string_view url_text,
                                       const DeviceId& peer);
  struct RelayRoute {
    RelayUrl url;
    DeviceId peer;
  };
  // The pair behind an address made by `relay_addr`.
  const RelayRoute* relay_route(const SocketAddr& addr) const;
  // From the links, on the strand.
  void relay_received(const RelayUrl& url, std::string_view url_text,
                      std::vector<RelayedPacket> packets);
  void relay_peer_gone(const RelayUrl& url, const DeviceId& peer);

  // A strand over the caller's executor: everything of this endpoint runs
  // there, one handler at a time.
  asio::any_io_executor ex;
  qor_clock::SharedClock clock;
  EndpointConfig cfg;
  std::shared_ptr<TlsIdentity> tls;
  // When a dialler whose connection went through a relay first tries its
  // peer's addresses directly, and how often after that.
  std::chrono::milliseconds relay_probe_first{5'000};
  std::chrono::milliseconds relay_probe_every{30'000};
  // The executor the endpoint was bound with; each relay link runs on a
  // strand of its own over it.
  asio::any_io_executor base_ex;
  std::shared_ptr<RelayTable> relays = std::make_shared<RelayTable>();
  std::atomic<bool> closed{false};
  // On a test clock time moves only when the test moves it: no real timers,
  // the clock's change listener checks every connection instead.
  bool manual_clock = false;

  struct Sock {
    explicit Sock(asio::any_io_executor ex) : s(ex) {}
    asio::ip::udp::socket s;
    SocketAddr local;
    NetPath path;  // local part filled
    bool gso = false;
  };
  std::vector<std::unique_ptr<Sock>> socks_;

 private:
  // Feeds datagrams to a test or fuzzer without a socket in between.
  friend struct EndpointAccess;

  void read_loop(std::size_t sock);
  void read_ready(std::size_t sock);
  // True when datagrams may still be waiting.
  bool on_readable(std::size_t sock);
  void flush_touched();
  void dispatch(std::size_t sock, const SocketAddr& from, std::uint8_t* data, std::size_t len);
  void check_timers();
  void stop_listening();
  void stop_relay_links();
  void move_off_relay(const std::shared_ptr<ConnCore>& conn, const std::vector<SocketAddr>& addrs);
  bool relay_send(const SocketAddr& to, const std::uint8_t* data, std::size_t len,
                  std::size_t segment);

  SocketAddr relay_local_;
  NetPath relay_local_path_;
  std::vector<RelayRoute> relay_routes_;
  std::unordered_map<std::string, std::uint32_t> relay_route_index_;

  // Looked up by the connection id of every datagram, without a copy of it.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  std::unordered_map<std::string, std::shared_ptr<ConnCore>, KeyHash, std::equal_to<>> routes_;
  std::map<const ConnCore*, std::shared_ptr<ConnCore>> conns_;
  std::deque<std::shared_ptr<ConnOwner>> accept_q_;
  Signal accept_sig_;
  std::vector<std::shared_ptr<ConnCore>> touched_;
  std::vector<std::uint8_t> tx_;
  RecvBatch rx_;
  // Tests and benchmarks: received datagrams to lose, by their size.
  std::function<bool(std::size_t)> lose_received_;
  // Tests: outgoing batches of datagrams to lose, as if sent.
  std::function<bool()> lose_sent_;
  std::uint64_t listener_ = 0;
  bool listening_ = false;
  bool closed_done_ = false;
};

}  // namespace qor_quic::detail
