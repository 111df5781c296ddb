/*
 * Drives one QUIC connection on top of ngtcp2 and turns its C callbacks into calls on a
 * `QuicEvents`. `client` and `server` fill in settings, transport parameters and callbacks, create
 * the ngtcp2 connection and then hang a TLS session on it. After that the owner feeds datagrams to
 * `read`, drains packets with `write`, and calls `handle_expiry` when `expiry` comes due, passing
 * its own clock in nanoseconds. A call that fails leaves its cause in `Impl::error` and
 * `Impl::liberr`, which `write_error_close` sends and `local_failure` reports.
 */
#include "quic_conn.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <string_view>
#include <utility>

#include "frames.hpp"

namespace qor_quic::detail {

// The state ngtcp2 and the TLS session point back into: it is the user data of every callback, and
// the session keeps the address of `ref`. It must therefore stay at one address for as long as the
// connection lives, which the `unique_ptr` in `QuicConn` gives.
struct QuicConn::Impl {
  // Borrowed from `Setup`; it has to outlive the connection and may not be null once packets flow,
  // since `ev` dereferences it unchecked.
  QuicEvents* events = nullptr;
  ngtcp2_conn* conn = nullptr;
  void* session = nullptr;  // gnutls_session_t
  // How the crypto helper gets from the TLS session back to the connection: it calls
  // `get_conn_cb`, which goes through the `QuicConn` in `user_data` to `native`.
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_connection_close_error error{};  // a failure seen here
  // The last ngtcp2 error code, kept for its text: `local_failure` falls back on it when `error`
  // carries no reason.
  int liberr = 0;
  // A callback refused what the peer sent; `error` says why.
  bool refused = false;
  std::vector<StopSending> stops;  // of the datagram being read

  // The ngtcp2 connection goes first, while the session it holds as its native handle still
  // exists. Either pointer can be null here, when creation stopped half way.
  ~Impl() {
    if (conn) ngtcp2_conn_del(conn);
    free_tls_session(session);
  }
};

namespace {

// `user_data` is the `Impl` given as the last argument of `ngtcp2_conn_client_new` and
// `ngtcp2_conn_server_new`, not the `QuicConn`.
QuicEvents& ev(void* user_data) { return *static_cast<QuicConn::Impl*>(user_data)->events; }

// ngtcp2 ids hold at most 20 bytes, which is also the size of `Cid::data`, so the copy fits.
Cid to_cid(const ngtcp2_cid& c) {
  Cid out;
  out.len = static_cast<std::uint8_t>(c.datalen);
  std::memcpy(out.data.data(), c.data, c.datalen);
  return out;
}

// The result borrows the addresses inside `p` and is good only while `p` lives; do not pass a
// temporary and keep the path. The casts are there because ngtcp2's address pointers are not
// const.
ngtcp2_path to_path(const NetPath& p) {
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&p.local));
  path.local.addrlen = p.local_len;
  path.remote.addr = const_cast<sockaddr*>(reinterpret_cast<const sockaddr*>(&p.remote));
  path.remote.addrlen = p.remote_len;
  return path;
}

// The counterpart of `to_path`, but a deep copy: the addresses ngtcp2 hands out sit in a callback
// argument or in a `ngtcp2_path_storage` on the stack, both gone soon after.
NetPath from_path(const ngtcp2_path& p) {
  NetPath out;
  std::memcpy(&out.local, p.local.addr, p.local.addrlen);
  out.local_len = static_cast<socklen_t>(p.local.addrlen);
  std::memcpy(&out.remote, p.remote.addr, p.remote.addrlen);
  out.remote_len = static_cast<socklen_t>(p.remote.addrlen);
  return out;
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  fill_random(dest, len);
}

// ngtcp2 asks for a further id to offer the peer. The owner hears of it at once, before the peer
// can have seen it, so that datagrams addressed to it can be routed here from the first one. The
// reset token goes back to ngtcp2 alone.
int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                   void* ud) {
  fill_random(cid->data, cidlen);
  cid->datalen = cidlen;
  fill_random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  ev(ud).on_new_cid(to_cid(*cid));
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  ev(ud).on_retire_cid(to_cid(*cid));
  return 0;
}

int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) {
  ev(ud).on_stream_opened(id);
  return 0;
}

// Passing data on does not give the peer its flow-control credit back; that happens when the owner
// calls `consumed` for the bytes.
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* ud, void*) {
  ev(ud).on_stream_data(id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return 0;
}

// The STOP_SENDING frames of the packets being read, while `QuicConn::read`
// runs on this thread: the decryption callback carries no pointer of ours.
thread_local std::vector<StopSending>* t_stops = nullptr;

int decrypt_cb(std::uint8_t* dest, const ngtcp2_crypto_aead* aead,
               const ngtcp2_crypto_aead_ctx* ctx, const std::uint8_t* ciphertext,
               std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
               const std::uint8_t* aad, std::size_t aadlen) {
  // On success `dest` holds the plaintext, which is shorter than the ciphertext by the AEAD tag.
  // With a 16-byte tag, 1200 bytes of ciphertext leave 1184 bytes of frames to search below.
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, ctx, ciphertext, ciphertextlen, nonce, noncelen,
                                    aad, aadlen);
  // Only a packet that authenticated is looked at; what it asks is acted on
  // once the QUIC machine has accepted the whole of it.
  if (rv == 0 && t_stops && ciphertextlen >= aead->max_overhead)
    find_stop_sending(dest, ciphertextlen - aead->max_overhead, *t_stops);
  return rv;
}

int acked_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len, void* ud,
             void*) {
  ev(ud).on_stream_acked(id, offset, len);
  return 0;
}

// `code` means something only when the flag says an application code was set; otherwise the owner
// gets an empty optional rather than a zero it could take for a real code.
int stream_close_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                    void* ud, void*) {
  std::optional<std::uint64_t> c;
  if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) c = code;
  ev(ud).on_stream_closed(id, c);
  return 0;
}

int stream_reset_cb(ngtcp2_conn* conn, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                    void*) {
  // ngtcp2 0.12 calls this without `stream_open` when the reset is the first
  // frame of a peer's stream, and keeps no stream object for it: setting
  // the (otherwise unused) stream data is how to tell.
  if (!ngtcp2_conn_is_local_stream(conn, id) &&
      ngtcp2_conn_set_stream_user_data(conn, id, nullptr) == NGTCP2_ERR_STREAM_NOT_FOUND) {
    // An accepted early reset ends here: `on_stream_reset` is not called as well, so the owner
    // sees one event for it.
    if (ev(ud).on_stream_reset_first(id, code)) return 0;
    auto* impl = static_cast<QuicConn::Impl*>(ud);
    // Static because `error` keeps only a pointer to the text, which is read again by
    // `write_error_close` and `local_failure` after this callback has returned.
    static constexpr std::string_view kWhy = "too many reset streams waiting to be taken";
    ngtcp2_connection_close_error_set_transport_error(
        &impl->error, NGTCP2_STREAM_LIMIT_ERROR, reinterpret_cast<const std::uint8_t*>(kWhy.data()),
        kWhy.size());
    // Tells `read` that `error` is already filled in. Without it, `read` would see only a callback
    // failure and overwrite the stream limit error with the general code for that.
    impl->refused = true;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ev(ud).on_stream_reset(id, code);
  return 0;
}

// The new limit is dropped: an owner that wants the number asks `stream_data_left` once the call
// into the adapter has returned.
int extend_stream_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  ev(ud).on_stream_credit(id);
  return 0;
}

int extend_bidi_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  ev(ud).on_streams_available(true);
  return 0;
}

int extend_uni_cb(ngtcp2_conn*, std::uint64_t, void* ud) {
  ev(ud).on_streams_available(false);
  return 0;
}

// A peer's size probe: its padding is of no use.
int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t*, std::size_t, void*) {
  return 0;
}

int ack_datagram_cb(ngtcp2_conn*, std::uint64_t id, void* ud) {
  ev(ud).on_probe_acked(id);
  return 0;
}

int lost_datagram_cb(ngtcp2_conn*, std::uint64_t id, void* ud) {
  ev(ud).on_probe_lost(id);
  return 0;
}

// Runs on both ends. The check result lives in `QuicConn` rather than in `Impl`, hence the detour
// through `ref.user_data` to reach it.
int handshake_completed_cb(ngtcp2_conn*, void* ud) {
  // Each side must have proved its key to the other: a handshake that ends
  // without the key check having accepted one (its callback skipped or
  // replaced) fails rather than leave a connection to nobody in particular.
  auto* owner = static_cast<QuicConn*>(static_cast<QuicConn::Impl*>(ud)->ref.user_data);
  PeerCheck& check = owner->check();
  if (!check.peer) {
    // A more exact cause already recorded, such as `wrong_key`, is kept; `no_key` stands in only
    // when none was.
    if (check.failure == PeerCheck::Failure::none) check.failure = PeerCheck::Failure::no_key;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  ev(ud).on_handshake_completed();
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) {
  ev(ud).on_handshake_confirmed();
  return 0;
}

int stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  ev(ud).on_stateless_reset();
  return 0;
}

// Only success is passed on. A path that failed validation causes no event, so an owner waiting
// for `on_path_validated` needs its own way to give up.
int path_validation_cb(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                       ngtcp2_path_validation_result res, void* ud) {
  if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) ev(ud).on_path_validated(from_path(*path));
  return 0;
}

ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ngtcp2_conn*>(static_cast<QuicConn*>(ref->user_data)->native());
}

// The two ends differ only in how the first packet is dealt with. The crypto callbacks go straight
// to the helper except `decrypt`, which is wrapped to look for STOP_SENDING frames.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_stream_data = extend_stream_cb;
  cb.extend_max_local_streams_bidi = extend_bidi_cb;
  cb.extend_max_local_streams_uni = extend_uni_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_stateless_reset = stateless_reset_cb;
  cb.path_validation = path_validation_cb;
  cb.recv_datagram = recv_datagram_cb;
  cb.ack_datagram = ack_datagram_cb;
  cb.lost_datagram = lost_datagram_cb;
  return cb;
}

// ngtcp2 counts time in nanoseconds: 25 ms becomes 25,000,000.
std::uint64_t to_ns(std::chrono::milliseconds d) {
  return static_cast<std::uint64_t>(d.count()) * NGTCP2_MILLISECONDS;
}

// The longest we hold an acknowledgement back.
constexpr std::uint64_t kMaxAckDelay = 2 * NGTCP2_MILLISECONDS;

// A handshake that is still unfinished after this long is given up, however
// much the peer trickles.
constexpr std::uint64_t kHandshakeTimeout = 30 * NGTCP2_SECONDS;

// The largest DATAGRAM frame we take: a peer's size probe of up to the
// largest datagram we receive.
constexpr std::uint64_t kMaxProbeFrame = 65535;

// Shared by both ends. Each structure gets the library defaults first, so anything set on it
// before that call would be lost; `server` adds its own parameters after this returns.
void fill_settings(ngtcp2_settings& s, ngtcp2_transport_params& p, const TransportConfig& t,
                   const QuicConn::Setup& setup) {
  ngtcp2_settings_default(&s);
  s.initial_ts = setup.now;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  s.max_tx_udp_payload_size = kMaxUdpPayload;
  // `fixed_payload` wins when both are set. With 0 and 9000 the limit is 9000 and ngtcp2's own
  // discovery is off; with 0 and 0 the limit stays at 1452 and ngtcp2 finds the size itself.
  if (const std::size_t size = setup.fixed_payload ? setup.fixed_payload : setup.probed_payload) {
    // Packets take the size of the buffer each write is given (bounded by
    // this and by what the peer said it receives): the fixed size, or the
    // largest our own probes have shown to pass.
    s.max_tx_udp_payload_size = size;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  }
  s.handshake_timeout = kHandshakeTimeout;
  // Fixed windows: the configured sizes are the limits, not starting points.
  s.max_window = t.receive_window;
  // Equal to the initial stream limits below, as `max_window` is to `initial_max_data`, which
  // leaves ngtcp2 no room to grow a window by itself.
  s.max_stream_window = t.stream_receive_window;

  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = t.stream_receive_window;
  p.initial_max_data = t.receive_window;
  p.initial_max_streams_bidi = t.peer_bidi_streams;
  p.initial_max_streams_uni = t.peer_uni_streams;
  p.max_idle_timeout = to_ns(t.idle_timeout);
  p.active_connection_id_limit = 4;
  // ngtcp2 acknowledges after an eighth of the round trip at most, and the
  // peer's probe time-out waits this long on top of the round trip: the
  // default 25 ms stalls a transfer that lost the last packets before its
  // window filled for 25 ms on a path of well under one.
  p.max_ack_delay = kMaxAckDelay;
  // Announcing a non-zero size is what allows the peer to send DATAGRAM frames at all, and so to
  // run `write_probe` against us.
  p.max_datagram_frame_size = kMaxProbeFrame;
}

// The length must be `kCidLen`: short headers do not carry the length of the id, and `dest_cid`
// assumes this one.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid{};
  cid.datalen = kCidLen;
  fill_random(cid.data, kCidLen);
  return cid;
}

// The TLS session of a new connection, and its keep-alive: the same on
// both ends.
std::expected<void, Error> attach_tls(QuicConn::Impl& impl, const QuicConn::Setup& setup,
                                      bool server, const std::vector<std::string>& alpns) {
  // Needs `impl.conn` to exist already, as the session is attached to it next. On an error the
  // caller returns and drops its `QuicConn`, which frees the connection made so far.
  auto session = make_tls_session(*setup.identity, server, alpns, &impl.ref);
  if (!session) return std::unexpected(session.error());
  // From here `Impl` owns the session and frees it in its destructor.
  impl.session = *session;
  ngtcp2_conn_set_tls_native_handle(impl.conn, *session);
  if (setup.transport.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(impl.conn, to_ns(setup.transport.keep_alive));
  return {};
}

}  // namespace

// Null until the ngtcp2 connection has been created.
void* QuicConn::native() const { return impl_ ? impl_->conn : nullptr; }
void* QuicConn::conn_ref() { return &impl_->ref; }

std::expected<std::unique_ptr<QuicConn>, Error> QuicConn::client(const Setup& setup,
                                                                 std::string alpn,
                                                                 const DeviceId& peer) {
  std::unique_ptr<QuicConn> qc(new QuicConn());
  qc->impl_ = std::make_unique<Impl>();
  qc->impl_->events = setup.events;
  // The raw pointer stays right when `qc` is moved out to the caller, since the object itself does
  // not move. `QuicConn` cannot be copied for the same reason.
  qc->impl_->ref = {get_conn_cb, qc.get()};
  // Set before any handshake packet is read, so that the key check can compare the peer's key with
  // the one dialled. `server` leaves it empty, having no particular peer in mind.
  qc->check_.expected = peer;

  ngtcp2_settings s;
  ngtcp2_transport_params p;
  // The client does not know an id of the server yet, so it makes one up for its first packets;
  // the server's own id replaces it during the handshake.
  ngtcp2_cid dcid = random_cid();
  fill_settings(s, p, setup.transport, setup);
  ngtcp2_cid scid = random_cid();
  ngtcp2_path path = to_path(setup.path);
  ngtcp2_callbacks cb = make_callbacks(false);
  int rv = ngtcp2_conn_client_new(&qc->impl_->conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                  &s, &p, nullptr, qc->impl_.get());
  if (rv != 0) return std::unexpected(Error::connect_failed(ngtcp2_strerror(rv)));

  if (auto r = attach_tls(*qc->impl_, setup, false, {std::move(alpn)}); !r)
    return std::unexpected(r.error());
  return qc;
}

std::expected<std::unique_ptr<QuicConn>, Error> QuicConn::server(
    const Setup& setup, const std::vector<std::string>& alpns, const std::uint8_t* packet,
    std::size_t len) {
  ngtcp2_pkt_hd hd{};
  // Only the header is parsed here. The packet itself is not consumed, so the caller still has to
  // pass it to `read` on the new connection.
  if (ngtcp2_accept(&hd, packet, len) != 0)
    return std::unexpected(Error::connect_failed("not an initial packet"));

  std::unique_ptr<QuicConn> qc(new QuicConn());
  qc->server_ = true;
  qc->impl_ = std::make_unique<Impl>();
  qc->impl_->events = setup.events;
  qc->impl_->ref = {get_conn_cb, qc.get()};
  // The client goes on addressing this id until it has learnt ours, so the owner needs it for
  // routing next to those from `own_cids`.
  qc->original_cid_ = to_cid(hd.dcid);

  ngtcp2_settings s;
  ngtcp2_transport_params p;
  fill_settings(s, p, setup.transport, setup);
  // The client compares this with the id it first sent to and gives up the handshake when they
  // differ.
  p.original_dcid = hd.dcid;
  p.stateless_reset_token_present = 1;
  fill_random(p.stateless_reset_token, sizeof(p.stateless_reset_token));
  ngtcp2_cid scid = random_cid();
  ngtcp2_path path = to_path(setup.path);
  ngtcp2_callbacks cb = make_callbacks(true);
  // The ids swap roles: the client's source id is the destination of our packets, and `scid` is
  // the one it will send to.
  int rv = ngtcp2_conn_server_new(&qc->impl_->conn, &hd.scid, &scid, &path, hd.version, &cb, &s, &p,
                                  nullptr, qc->impl_.get());
  if (rv != 0) return std::unexpected(Error::connect_failed(ngtcp2_strerror(rv)));

  if (auto r = attach_tls(*qc->impl_, setup, true, alpns); !r) return std::unexpected(r.error());
  return qc;
}

bool QuicConn::is_initial(const std::uint8_t* packet, std::size_t len) {
  ngtcp2_pkt_hd hd{};
  return ngtcp2_accept(&hd, packet, len) == 0;
}

// Long headers state the length of the id, short ones do not and are read as `kCidLen` bytes. Any
// non-zero result gives no id, including the one ngtcp2 uses to ask for version negotiation.
std::optional<Cid> QuicConn::dest_cid(const std::uint8_t* packet, std::size_t len) {
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, packet, len, kCidLen);
  // The length bound keeps the copy below within the 20 bytes of `Cid::data`.
  if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return std::nullopt;
  Cid c;
  c.len = static_cast<std::uint8_t>(vc.dcidlen);
  std::memcpy(c.data.data(), vc.dcid, vc.dcidlen);
  return c;
}

QuicConn::~QuicConn() = default;

std::vector<Cid> QuicConn::own_cids() const {
  std::vector<ngtcp2_cid> raw(ngtcp2_conn_get_num_scid(impl_->conn));
  // The first call gives the size of the buffer, the second fills it and says how many ids were
  // really written.
  raw.resize(ngtcp2_conn_get_scid(impl_->conn, raw.data()));
  std::vector<Cid> out;
  out.reserve(raw.size());
  for (const auto& c : raw) out.push_back(to_cid(c));
  return out;
}

// True means only that the move has begun. The new path is validated first, and success is
// reported through `on_path_validated`.
bool QuicConn::migrate(const NetPath& p, std::uint64_t now) {
  ngtcp2_path path = to_path(p);
  return ngtcp2_conn_initiate_migration(impl_->conn, &path, now) == 0;
}

Status QuicConn::read(const NetPath& p, const std::uint8_t* data, std::size_t len,
                      std::uint64_t now) {
  ngtcp2_path path = to_path(p);
  ngtcp2_pkt_info pi{};
  // Drops what an earlier datagram left behind: after a failed read the list is not delivered, and
  // its entries must not turn up with the next one.
  impl_->stops.clear();
  t_stops = &impl_->stops;
  int rv = ngtcp2_conn_read_pkt(impl_->conn, &path, &pi, data, len, now);
  // Cleared at once, so that a decryption outside `read` cannot add to the list of a connection
  // that may be gone by then.
  t_stops = nullptr;
  if (rv == 0) {
    // Delivered after ngtcp2 has returned, and so after the stream events of the same datagram. A
    // stream named here may already have been reported closed.
    for (const auto& st : impl_->stops) impl_->events->on_stream_stop_sending(st.stream, st.code);
    return Status::ok;
  }
  // The peer ended the connection, so no local error is recorded; the details come from
  // `peer_close`.
  if (rv == NGTCP2_ERR_DRAINING) return Status::draining;
  // The connection is to be dropped without a word, so it is treated like a time-out and `error`
  // is left alone.
  if (rv == NGTCP2_ERR_DROP_CONN) {
    impl_->liberr = rv;
    return Status::idle_timeout;
  }
  impl_->liberr = rv;
  // `stream_reset_cb` has put the exact error in place. The flag is cleared as it is read, so a
  // later failure gets its own error.
  if (std::exchange(impl_->refused, false)) return Status::failed;
  if (rv == NGTCP2_ERR_CRYPTO) {
    // A TLS alert travels as 0x100 plus its number: alert 42 is closed with code 298.
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &impl_->error, ngtcp2_conn_get_tls_alert(impl_->conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&impl_->error, rv, nullptr, 0);
  }
  return Status::failed;
}

WriteResult QuicConn::write(NetPath& out_path, std::uint8_t* dest, std::size_t cap,
                            std::int64_t stream, const StreamChunk* chunks, std::size_t nchunks,
                            bool fin, bool more, std::uint64_t now) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize taken = -1;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
  if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  if (more) flags |= NGTCP2_WRITE_STREAM_FLAG_MORE;
  // `StreamChunk` mirrors `ngtcp2_vec`; this catches a change in size of either, while the fields
  // are still copied one by one below.
  static_assert(sizeof(StreamChunk) == sizeof(ngtcp2_vec));
  ngtcp2_vec vec[16];
  if (nchunks > 16) nchunks = 16;
  for (std::size_t i = 0; i < nchunks; ++i) {
    vec[i].base = const_cast<std::uint8_t*>(chunks[i].data);
    vec[i].len = chunks[i].len;
  }
  ngtcp2_ssize n = ngtcp2_conn_writev_stream(impl_->conn, &ps.path, &pi, dest, cap, &taken, flags,
                                             stream, nchunks ? vec : nullptr, nchunks, now);
  WriteResult r;
  r.taken = taken;
  if (n >= 0) {
    r.packet = static_cast<std::size_t>(n);
    // `out_path` is changed only when there is a packet to send, so the caller must not use it
    // when `packet` is 0.
    if (n > 0) out_path = from_path(ps.path);
    return r;
  }
  // The first three cases concern one stream and leave the connection healthy: the caller can go
  // on with other streams. The rest end the connection.
  switch (n) {
    // The stream has used up the peer's window; `on_stream_credit` tells when it may go on.
    case NGTCP2_ERR_STREAM_DATA_BLOCKED: r.stream = WriteResult::Stream::blocked; return r;
    case NGTCP2_ERR_STREAM_SHUT_WR:
    case NGTCP2_ERR_STREAM_NOT_FOUND: r.stream = WriteResult::Stream::gone; return r;
    // Comes only with `more`: the stream data is in, but the packet is still open in `dest`. The
    // caller has to call again with the same buffer until a packet comes out, and `taken` says how
    // far this stream got.
    case NGTCP2_ERR_WRITE_MORE: r.stream = WriteResult::Stream::more; return r;
    default:
      impl_->liberr = static_cast<int>(n);
      ngtcp2_connection_close_error_set_transport_error_liberr(&impl_->error, static_cast<int>(n),
                                                               nullptr, 0);
      r.failed = true;
      return r;
  }
}

QuicConn::ProbeWrite QuicConn::write_probe(NetPath& out_path, std::uint8_t* dest, std::size_t size,
                                           std::uint64_t id, std::uint64_t now) {
  // Room for the short header (a connection id of up to 20 bytes, a packet
  // number of up to 4), the frame's type and length and the AEAD tag.
  constexpr std::size_t kOverhead = 1 + 20 + 4 + 1 + 4 + 16;
  // One block of padding shared by all connections; it is only read, despite the cast below.
  static const std::vector<std::uint8_t> zeros(kMaxConfiguredUdpPayload);
  ProbeWrite r;
  const auto* params = ngtcp2_conn_get_remote_transport_params(impl_->conn);
  // The parameters are missing until the peer's have arrived. The two size tests also keep the
  // unsigned subtractions below from wrapping round: a frame limit of 5 would leave no payload,
  // one of 4 would give a huge number.
  if (!params || size <= kOverhead || params->max_datagram_frame_size <= 5) {
    r.refused = true;
    return r;
  }
  // The overhead adds up to 46 bytes, so a probe of 1500 with a peer that takes 65535-byte frames
  // carries min(1454, 65530, 65487) = 1454 bytes of padding.
  std::size_t len = std::min<std::uint64_t>(
      {size - kOverhead, params->max_datagram_frame_size - 5, zeros.size()});
  ngtcp2_vec data{const_cast<std::uint8_t*>(zeros.data()), len};
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  int accepted = 0;
  ngtcp2_ssize n = ngtcp2_conn_writev_datagram(impl_->conn, &ps.path, &pi, dest, size, &accepted,
                                               NGTCP2_WRITE_DATAGRAM_FLAG_NONE, id, &data, 1, now);
  if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
    r.refused = true;  // the peer takes no such frame, or none this large
    return r;
  }
  if (n < 0) {
    impl_->liberr = static_cast<int>(n);
    ngtcp2_connection_close_error_set_transport_error_liberr(&impl_->error, static_cast<int>(n),
                                                             nullptr, 0);
    r.failed = true;
    return r;
  }
  r.packet = static_cast<std::size_t>(n);
  // ngtcp2 may put other due frames in the packet and leave the datagram out. The packet must be
  // sent all the same, but `id` is then not in flight and will get neither `on_probe_acked` nor
  // `on_probe_lost`.
  r.probe = n > 0 && accepted != 0;
  if (n > 0) out_path = from_path(ps.path);
  return r;
}

// To be called after a burst of packets has been written, so that pacing works out from it when
// the next one may go. `send_quantum` says how many bytes such a burst may hold.
void QuicConn::update_tx_time(std::uint64_t now) {
  ngtcp2_conn_update_pkt_tx_time(impl_->conn, now);
}
std::size_t QuicConn::send_quantum() const { return ngtcp2_conn_get_send_quantum(impl_->conn); }
bool QuicConn::sends_on(const NetPath& p) const {
  const ngtcp2_path* path = ngtcp2_conn_get_path(impl_->conn);
  // Lengths are compared first so that the byte comparisons cover addresses of equal size. These
  // are raw bytes, so `p` has to be filled in the same way as the paths given to `read`.
  return path->remote.addrlen == p.remote_len && path->local.addrlen == p.local_len &&
         std::memcmp(path->remote.addr, &p.remote, p.remote_len) == 0 &&
         std::memcmp(path->local.addr, &p.local, p.local_len) == 0;
}

std::size_t QuicConn::max_payload() const {
  return ngtcp2_conn_get_path_max_tx_udp_payload_size(impl_->conn);
}

std::size_t QuicConn::write_app_close(NetPath& out_path, std::uint8_t* dest, std::size_t cap,
                                      std::uint64_t code, std::string_view reason,
                                      std::uint64_t now) {
  // Kept apart from `impl_->error`, so closing on purpose does not show up as a failure in
  // `local_failure`. It points into `reason`, which has to last until the packet is written.
  ngtcp2_connection_close_error ccerr{};
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  // Before the handshake is done an application close cannot be sent as
  // such; ngtcp2 turns it into a transport close with APPLICATION_ERROR.
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(impl_->conn, &ps.path, &pi, dest, cap, &ccerr, now);
  // Nothing to send and an error look the same to the caller: 0, with `out_path` untouched.
  if (n <= 0) return 0;
  out_path = from_path(ps.path);
  return static_cast<std::size_t>(n);
}

std::size_t QuicConn::write_error_close(NetPath& out_path, std::uint8_t* dest, std::size_t cap,
                                        std::uint64_t now) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Sends whatever the failing `read`, `write`, `write_probe` or `handle_expiry` recorded, so it
  // belongs after one of them and before another call can replace the error.
  ngtcp2_ssize n =
      ngtcp2_conn_write_connection_close(impl_->conn, &ps.path, &pi, dest, cap, &impl_->error, now);
  if (n <= 0) return 0;
  out_path = from_path(ps.path);
  return static_cast<std::size_t>(n);
}

CloseReason QuicConn::local_failure() const {
  CloseReason r;
  r.kind = CloseKind::transport_error;
  r.code = impl_->error.error_code;
  // Only the refusal in `stream_reset_cb` sets a text of its own; the other failures pass none and
  // are described by ngtcp2's name for `liberr`.
  if (impl_->error.reason && impl_->error.reasonlen)
    r.reason.assign(reinterpret_cast<const char*>(impl_->error.reason), impl_->error.reasonlen);
  else if (impl_->liberr != 0)
    r.reason = ngtcp2_strerror(impl_->liberr);
  return r;
}

CloseReason QuicConn::peer_close() const {
  ngtcp2_connection_close_error e{};
  ngtcp2_conn_get_connection_close_error(impl_->conn, &e);
  CloseReason r;
  // Copied, because the text belongs to the ngtcp2 connection and the result may outlive it.
  if (e.reason && e.reasonlen)
    r.reason.assign(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  r.code = e.error_code;
  // An idle close is ngtcp2's own verdict rather than a frame from the peer. Any type not named
  // here counts as a transport error.
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      r.kind = CloseKind::peer_application;
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      r.kind = CloseKind::idle_timeout;
      break;
    default: r.kind = CloseKind::transport_error; break;
  }
  return r;
}

std::uint64_t QuicConn::expiry() const { return ngtcp2_conn_get_expiry(impl_->conn); }

Status QuicConn::handle_expiry(std::uint64_t now) {
  int rv = ngtcp2_conn_handle_expiry(impl_->conn, now);
  if (rv == 0) return Status::ok;
  impl_->liberr = rv;
  // Both time-outs return before `error` is set: there is no close packet to send, and only
  // `liberr` keeps which of the two it was.
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT)
    return Status::idle_timeout;
  ngtcp2_connection_close_error_set_transport_error_liberr(&impl_->error, rv, nullptr, 0);
  return Status::failed;
}

std::uint64_t QuicConn::pto() const { return ngtcp2_conn_get_pto(impl_->conn); }

QuicConn::Open QuicConn::open_stream(bool bidi, std::int64_t& id) {
  int rv = bidi ? ngtcp2_conn_open_bidi_stream(impl_->conn, &id, nullptr)
                : ngtcp2_conn_open_uni_stream(impl_->conn, &id, nullptr);
  if (rv == 0) return Open::ok;
  // The peer's stream limit is reached. This is not a failure: `on_streams_available` tells when
  // to try again.
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return Open::blocked;
  return Open::failed;
}

// Gives up sending: a RESET_STREAM with `code` goes out with a later `write`. `shutdown_read` does
// the same for the other direction with STOP_SENDING.
void QuicConn::shutdown_write(std::int64_t id, std::uint64_t code) {
  ngtcp2_conn_shutdown_stream_write(impl_->conn, id, code);
}
void QuicConn::shutdown_read(std::int64_t id, std::uint64_t code) {
  ngtcp2_conn_shutdown_stream_read(impl_->conn, id, code);
}
void QuicConn::consumed(std::int64_t id, std::uint64_t n) {
  // A negative id gives credit back to the connection alone, for bytes whose stream no longer
  // needs any: `consumed(-1, 4096)` widens only the connection window by 4096. Skipping the call
  // would stall the peer once it had sent `receive_window` bytes.
  if (id >= 0) ngtcp2_conn_extend_max_stream_offset(impl_->conn, id, n);
  ngtcp2_conn_extend_max_offset(impl_->conn, n);
}
std::uint64_t QuicConn::data_left() const { return ngtcp2_conn_get_max_data_left(impl_->conn); }
std::uint64_t QuicConn::stream_data_left(std::int64_t id) const {
  return ngtcp2_conn_get_max_stream_data_left(impl_->conn, id);
}
// The limit counts every stream ever opened, not those open now: starting from 100, a call with
// `n` = 1 lets the peer open a 101st.
void QuicConn::extend_peer_streams(bool bidi, std::uint64_t n) {
  if (bidi)
    ngtcp2_conn_extend_max_streams_bidi(impl_->conn, n);
  else
    ngtcp2_conn_extend_max_streams_uni(impl_->conn, n);
}
bool QuicConn::is_local_stream(std::int64_t id) const {
  return ngtcp2_conn_is_local_stream(impl_->conn, id);
}

bool QuicConn::handshake_completed() const {
  return ngtcp2_conn_get_handshake_completed(impl_->conn);
}
std::string QuicConn::alpn() const { return tls_selected_alpn(impl_->session); }
std::uint64_t QuicConn::stream_losses(std::int64_t id) const {
  return ngtcp2_conn_get_stream_loss_count(impl_->conn, id);
}
// In nanoseconds, like the other times here.
std::uint64_t QuicConn::smoothed_rtt() const {
  ngtcp2_conn_stat st{};
  ngtcp2_conn_get_conn_stat(impl_->conn, &st);
  return st.smoothed_rtt;
}

}  // namespace qor_quic::detail
