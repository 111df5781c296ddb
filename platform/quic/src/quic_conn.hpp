#pragma once
// The thin adapter over ngtcp2 0.12 and its GnuTLS crypto helper. Everything
// that names ngtcp2 or GnuTLS lives behind this header (and tls.cpp), so that
// a port to another QUIC library version touches these two files only. The
// rest of the layer speaks in the types below.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qor/quic/error.hpp"
#include "qor/quic/types.hpp"

namespace qor_quic::detail {

inline constexpr std::size_t kCidLen = 16;
// Datagrams we build: safe on Ethernet paths with IPv6 headers.
inline constexpr std::size_t kMaxUdpPayload = 1452;
// What every QUIC path must carry.
inline constexpr std::size_t kMinUdpPayload = 1200;
// The largest datagram any path may be configured for: the most one UDP
// datagram holds over IPv6.
inline constexpr std::size_t kMaxConfiguredUdpPayload = 65487;

struct Cid {
  std::uint8_t len = 0;
  std::array<std::uint8_t, 20> data{};
  std::string_view key() const { return {reinterpret_cast<const char*>(data.data()), len}; }
};

// One network path as raw socket addresses.
struct NetPath {
  sockaddr_storage local{};
  socklen_t local_len = 0;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
};

// What the QUIC machine tells the connection. Called from inside `read`,
// `write` and `handle_expiry`; implementations must not call back into the
// adapter from here.
class QuicEvents {
 public:
  virtual ~QuicEvents() = default;
  virtual void on_stream_opened(std::int64_t id) = 0;  // by the peer
  virtual void on_stream_data(std::int64_t id, const std::uint8_t* data, std::size_t len,
                              bool fin) = 0;
  // The peer asked us to stop sending on a stream.
  virtual void on_stream_stop_sending(std::int64_t id, std::uint64_t code) = 0;
  virtual void on_stream_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len) = 0;
  virtual void on_stream_reset(std::int64_t id, std::uint64_t code) = 0;
  // The peer reset a stream of its own before anything else of it came.
  // The QUIC machine announced no such stream, keeps nothing of it and has
  // given the peer its place back by itself. False refuses the stream: the
  // connection fails with STREAM_LIMIT_ERROR.
  virtual bool on_stream_reset_first(std::int64_t id, std::uint64_t code) = 0;
  // `code` is the application code the stream ended with, when one was set.
  virtual void on_stream_closed(std::int64_t id, std::optional<std::uint64_t> code) = 0;
  virtual void on_stream_credit(std::int64_t id) = 0;
  virtual void on_streams_available(bool bidi) = 0;
  virtual void on_handshake_completed() = 0;
  virtual void on_handshake_confirmed() = 0;
  virtual void on_new_cid(const Cid& cid) = 0;
  virtual void on_retire_cid(const Cid& cid) = 0;
  virtual void on_stateless_reset() = 0;
  virtual void on_path_validated(const NetPath& path) = 0;
  // A size probe written by `write_probe` arrived (its acknowledgement
  // came), or was declared lost. A probe declared lost may still be
  // acknowledged later.
  virtual void on_probe_acked(std::uint64_t id) = 0;
  virtual void on_probe_lost(std::uint64_t id) = 0;
};

// The key pair and TLS credentials of one endpoint.
class TlsIdentity {
 public:
  static std::expected<std::shared_ptr<TlsIdentity>, Error> make(const SecretKey& secret);
  // An identity over credentials built elsewhere (taken over, with the peer
  // check installed): tests use it to present keys no secret can make.
  static std::shared_ptr<TlsIdentity> adopt(const DeviceId& id, void* credentials);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;
  const DeviceId& id() const { return id_; }
  void* credentials() const { return cred_; }

 private:
  TlsIdentity() = default;
  DeviceId id_{};
  void* cred_ = nullptr;  // gnutls_certificate_credentials_t
};

// What the certificate check learnt during the handshake.
struct PeerCheck {
  std::optional<DeviceId> expected;  // dialler: the key dialled
  std::optional<DeviceId> peer;      // the key the peer proved
  enum class Failure : std::uint8_t { none, no_key, bad_key, wrong_key } failure = Failure::none;
};

// The device key in a peer's raw public key (DER SubjectPublicKeyInfo, as
// TLS hands it over): an Ed25519 key that is a valid curve point, or bad_key.
std::expected<DeviceId, PeerCheck::Failure> device_key_of(const std::uint8_t* der, std::size_t len);

enum class Status : std::uint8_t {
  ok,
  draining,      // the peer closed the connection
  idle_timeout,  // idle or handshake time-out
  failed,        // a protocol or TLS failure; send `write_close`
};

struct StreamChunk {
  const std::uint8_t* data;
  std::size_t len;
};

struct WriteResult {
  // Bytes of the packet written to the buffer (0: nothing to send now).
  std::size_t packet = 0;
  // Stream bytes the packet took, or -1 when none.
  std::int64_t taken = -1;
  enum class Stream : std::uint8_t { ok, blocked, gone, more } stream = Stream::ok;
  bool failed = false;
};

class QuicConn {
 public:
  struct Setup {
    QuicEvents* events = nullptr;
    TlsIdentity* identity = nullptr;
    TransportConfig transport;
    NetPath path;
    std::uint64_t now = 0;
    // Datagrams of this size from the start, without path MTU discovery;
    // 0 to start at the minimum and discover up to kMaxUdpPayload.
    std::size_t fixed_payload = 0;
    // The largest datagram the connection may grow to by probes of its
    // own (`write_probe`): packets are then as large as the buffer each
    // write is given, and the QUIC machine's own discovery (which stops at
    // kMaxUdpPayload) is off. 0 leaves sizes to the QUIC machine.
    std::size_t probed_payload = 0;
  };

  static std::expected<std::unique_ptr<QuicConn>, Error> client(const Setup& setup,
                                                                std::string alpn,
                                                                const DeviceId& peer);
  // `packet` is the peer's first Initial packet.
  static std::expected<std::unique_ptr<QuicConn>, Error> server(
      const Setup& setup, const std::vector<std::string>& alpns, const std::uint8_t* packet,
      std::size_t len);
  // Whether a datagram for an unknown connection is a client's first packet.
  static bool is_initial(const std::uint8_t* packet, std::size_t len);
  // The destination connection id of a datagram, when it has a valid header.
  static std::optional<Cid> dest_cid(const std::uint8_t* packet, std::size_t len);

  ~QuicConn();
  QuicConn(const QuicConn&) = delete;
  QuicConn& operator=(const QuicConn&) = delete;

  // The connection ids the peer may address us with right now.
  std::vector<Cid> own_cids() const;
  // Server: the id the client chose for its first packets.
  const Cid& original_cid() const { return original_cid_; }

  Status read(const NetPath& path, const std::uint8_t* data, std::size_t len, std::uint64_t now);
  // Writes one packet; with `chunks` it carries data of stream `stream`.
  WriteResult write(NetPath& path, std::uint8_t* dest, std::size_t cap, std::int64_t stream,
                    const StreamChunk* chunks, std::size_t nchunks, bool fin, bool more,
                    std::uint64_t now);
  void update_tx_time(std::uint64_t now);
  // Writes a packet of at most `size` bytes that is a size probe with
  // `id` (padded out with a DATAGRAM frame the peer discards) when
  // `probe` is set; otherwise what else was due went into the packet, and
  // the probe must wait for another. `packet` 0: nothing may be sent now;
  // `refused`: the peer takes no probe of this size.
  struct ProbeWrite {
    std::size_t packet = 0;
    bool probe = false;
    bool refused = false;
    bool failed = false;
  };
  ProbeWrite write_probe(NetPath& path, std::uint8_t* dest, std::size_t size, std::uint64_t id,
                         std::uint64_t now);

  // Client: validates `path` and moves the connection onto it once it
  // answers (the current path stays in use until then). False when the
  // connection cannot move now (handshake not confirmed, no spare id).
  bool migrate(const NetPath& path, std::uint64_t now);
  std::size_t send_quantum() const;
  std::size_t max_payload() const;
  // Whether the QUIC machine sends on `path` now (not yet on another one
  // the peer moved to).
  bool sends_on(const NetPath& path) const;

  // The CONNECTION_CLOSE packet for an application close, or after `failed`.
  std::size_t write_app_close(NetPath& path, std::uint8_t* dest, std::size_t cap,
                              std::uint64_t code, std::string_view reason, std::uint64_t now);
  std::size_t write_error_close(NetPath& path, std::uint8_t* dest, std::size_t cap,
                                std::uint64_t now);
  // The reason of a failure seen here (after `failed`).
  CloseReason local_failure() const;
  // What the peer's CONNECTION_CLOSE said (after `draining`).
  CloseReason peer_close() const;

  std::uint64_t expiry() const;  // ~0 when none
  Status handle_expiry(std::uint64_t now);
  std::uint64_t pto() const;

  enum class Open : std::uint8_t { ok, blocked, failed };
  Open open_stream(bool bidi, std::int64_t& id);
  void shutdown_write(std::int64_t id, std::uint64_t code);
  void shutdown_read(std::int64_t id, std::uint64_t code);
  void consumed(std::int64_t id, std::uint64_t n);
  // Bytes the peer's windows let us send now: on the whole connection, and
  // on one stream (0 for a stream it does not know).
  std::uint64_t data_left() const;
  std::uint64_t stream_data_left(std::int64_t id) const;
  void extend_peer_streams(bool bidi, std::uint64_t n);
  bool is_local_stream(std::int64_t id) const;

  bool handshake_completed() const;
  std::string alpn() const;
  const PeerCheck& check() const { return check_; }
  PeerCheck& check() { return check_; }
  std::uint64_t stream_losses(std::int64_t id) const;
  std::uint64_t smoothed_rtt() const;
  bool is_server() const { return server_; }

  // Internal: the TLS layer reaches us through this.
  void* conn_ref();
  void* native() const;
  struct Impl;

 private:
  QuicConn() = default;
  std::unique_ptr<Impl> impl_;
  PeerCheck check_;
  Cid original_cid_;
  bool server_ = false;
};

// TLS session set-up (tls.cpp).
std::expected<void*, Error> make_tls_session(TlsIdentity& identity, bool server,
                                             const std::vector<std::string>& alpns, void* conn_ref);
void free_tls_session(void* session);
std::string tls_selected_alpn(void* session);

void fill_random(std::uint8_t* data, std::size_t len);

}  // namespace qor_quic::detail
