#include "qor/relay/tls.hpp"

#include <gnutls/gnutls.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "qor/async/lock.hpp"

namespace qor_relay {

namespace asio = boost::asio;

namespace {

constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3";
// The socket reads: several full records a call, so that a busy link costs
// a system call per few records rather than one per record or less.
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kRecordChunk = 16 * 1024;
// The ciphertext a write gathers before it goes to the socket.
constexpr std::size_t kSendBatch = 64 * 1024;

std::unexpected<TlsError> tls_error(std::string what, int code) {
  return std::unexpected(TlsError{what + ": " + gnutls_strerror(code)});
}
std::unexpected<TlsError> tls_error(std::string what) {
  return std::unexpected(TlsError{std::move(what)});
}

bool is_address(const std::string& host) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace

struct ServerIdentity::Impl {
  gnutls_certificate_credentials_t cred{};
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

ServerIdentity::ServerIdentity(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ServerIdentity::~ServerIdentity() = default;

std::expected<std::shared_ptr<const ServerIdentity>, TlsError> ServerIdentity::load(
    const std::filesystem::path& certificate, const std::filesystem::path& key) {
  auto impl = std::make_unique<Impl>();
  if (int rv = gnutls_certificate_allocate_credentials(&impl->cred); rv < 0)
    return tls_error("no credentials", rv);
  if (int rv = gnutls_certificate_set_x509_key_file(impl->cred, certificate.c_str(), key.c_str(),
                                                    GNUTLS_X509_FMT_PEM);
      rv < 0) {
    return tls_error("the certificate " + certificate.string() + " or its key " + key.string() +
                         " could not be read",
                     rv);
  }
  return std::shared_ptr<const ServerIdentity>(new ServerIdentity(std::move(impl)));
}

struct ClientTrust::Impl {
  gnutls_certificate_credentials_t cred{};
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};

ClientTrust::ClientTrust(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientTrust::~ClientTrust() = default;

std::expected<std::shared_ptr<const ClientTrust>, TlsError> ClientTrust::load(
    const std::optional<std::filesystem::path>& extra_anchors) {
  auto impl = std::make_unique<Impl>();
  if (int rv = gnutls_certificate_allocate_credentials(&impl->cred); rv < 0)
    return tls_error("no credentials", rv);
  // A machine without a system store still trusts the extra anchors.
  (void)gnutls_certificate_set_x509_system_trust(impl->cred);
  if (extra_anchors) {
    const int rv = gnutls_certificate_set_x509_trust_file(impl->cred, extra_anchors->c_str(),
                                                          GNUTLS_X509_FMT_PEM);
    if (rv < 0)
      return tls_error("the trust anchors " + extra_anchors->string() + " could not be read", rv);
    if (rv == 0) return tls_error("the file " + extra_anchors->string() + " holds no certificate");
  }
  return std::shared_ptr<const ClientTrust>(new ClientTrust(std::move(impl)));
}

struct TlsStream::Impl {
  explicit Impl(Socket s) : socket(std::move(s)) {}
  ~Impl() {
    if (session) gnutls_deinit(session);
  }

  Socket socket;
  gnutls_session_t session{};
  std::shared_ptr<const ServerIdentity> identity;
  std::shared_ptr<const ClientTrust> trust;
  // Ciphertext read and not yet taken by GnuTLS: bytes [in_at, in_end) of
  // one buffer the socket reads into directly, made once per stream.
  std::unique_ptr<std::uint8_t[]> in = std::make_unique_for_overwrite<std::uint8_t[]>(kReadChunk);
  std::size_t in_at = 0;
  std::size_t in_end = 0;
  bool in_ended = false;
  // Ciphertext made and not yet sent, and the buffer being sent: the two
  // trade places on each send and keep their room, so a busy link
  // allocates nothing per record.
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> out_sending;
  qor_async::Mutex sending;

  static ssize_t push(gnutls_transport_ptr_t p, const void* data, std::size_t n) {
    auto* self = static_cast<Impl*>(p);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    self->out.insert(self->out.end(), bytes, bytes + n);
    return static_cast<ssize_t>(n);
  }
  static ssize_t pull(gnutls_transport_ptr_t p, void* data, std::size_t n) {
    auto* self = static_cast<Impl*>(p);
    const std::size_t have = self->in_end - self->in_at;
    if (have == 0) {
      if (self->in_ended) return 0;
      gnutls_transport_set_errno(self->session, EAGAIN);
      return -1;
    }
    const std::size_t take = std::min(have, n);
    std::memcpy(data, self->in.get() + self->in_at, take);
    self->in_at += take;
    if (self->in_at == self->in_end) self->in_at = self->in_end = 0;
    return static_cast<ssize_t>(take);
  }
  static int pull_timeout(gnutls_transport_ptr_t p, unsigned int) {
    auto* self = static_cast<Impl*>(p);
    if (self->in_end > self->in_at || self->in_ended) return 1;
    gnutls_transport_set_errno(self->session, EAGAIN);
    return -1;
  }

  // Sends what GnuTLS made; one sender at a time, in order.
  asio::awaitable<std::expected<void, TlsError>> flush() {
    auto turn = co_await sending.lock();
    while (!out.empty()) {
      // GnuTLS may add to `out` (a reader's key update answer) while this
      // waits: what is on its way sits apart.
      out_sending.clear();
      out_sending.swap(out);
      boost::system::error_code ec;
      co_await asio::async_write(socket, asio::buffer(out_sending),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return tls_error("the connection failed: " + ec.message());
    }
    co_return std::expected<void, TlsError>{};
  }
  // More ciphertext from the socket; its end is noted, not an error.
  asio::awaitable<std::expected<void, TlsError>> fill() {
    // GnuTLS asks for more only when it took all it could use: what is
    // left is the start of a record, moved to the front to make room.
    if (in_at > 0) {
      std::memmove(in.get(), in.get() + in_at, in_end - in_at);
      in_end -= in_at;
      in_at = 0;
    }
    if (in_end == kReadChunk) co_return tls_error("a TLS record is larger than the read buffer");
    boost::system::error_code ec;
    const std::size_t n =
        co_await socket.async_read_some(asio::buffer(in.get() + in_end, kReadChunk - in_end),
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec == asio::error::eof) {
      in_ended = true;
      co_return std::expected<void, TlsError>{};
    }
    if (ec) co_return tls_error("the connection failed: " + ec.message());
    in_end += n;
    co_return std::expected<void, TlsError>{};
  }

  std::expected<void, TlsError> start(unsigned flags, gnutls_certificate_credentials_t cred) {
    if (int rv = gnutls_init(&session, flags | GNUTLS_NONBLOCK); rv < 0)
      return tls_error("no TLS session", rv);
    if (int rv = gnutls_priority_set_direct(session, kPriority, nullptr); rv < 0)
      return tls_error("the TLS priorities were refused", rv);
    if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred); rv < 0)
      return tls_error("the credentials were refused", rv);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                        static_cast<unsigned>(kAlpn.size())};
    if (int rv = gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY); rv < 0)
      return tls_error("ALPN could not be set", rv);
    gnutls_transport_set_ptr(session, this);
    gnutls_transport_set_push_function(session, &Impl::push);
    gnutls_transport_set_pull_function(session, &Impl::pull);
    gnutls_transport_set_pull_timeout_function(session, &Impl::pull_timeout);
    // The caller bounds the handshake on its own clock.
    gnutls_handshake_set_timeout(session, GNUTLS_INDEFINITE_TIMEOUT);
    return {};
  }

  asio::awaitable<std::expected<void, TlsError>> handshake() {
    for (;;) {
      const int rv = gnutls_handshake(session);
      if (auto sent = co_await flush(); !sent) co_return std::unexpected(sent.error());
      if (rv == 0) break;
      if (rv == GNUTLS_E_AGAIN || rv == GNUTLS_E_INTERRUPTED) {
        if (in_ended) co_return tls_error("the peer ended the connection during the handshake");
        if (auto got = co_await fill(); !got) co_return std::unexpected(got.error());
        continue;
      }
      if (gnutls_error_is_fatal(rv) != 0) co_return tls_error("the TLS handshake failed", rv);
    }
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) != 0 ||
        std::string_view(reinterpret_cast<const char*>(selected.data), selected.size) != kAlpn) {
      co_return tls_error("the peer does not speak " + std::string(kAlpn));
    }
    co_return std::expected<void, TlsError>{};
  }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsStream::~TlsStream() = default;

asio::awaitable<std::expected<std::unique_ptr<TlsStream>, TlsError>> TlsStream::accept(
    Socket socket, std::shared_ptr<const ServerIdentity> identity) {
  auto impl = std::make_unique<Impl>(std::move(socket));
  impl->identity = std::move(identity);
  if (auto ok = impl->start(GNUTLS_SERVER, impl->identity->impl().cred); !ok)
    co_return std::unexpected(ok.error());
  gnutls_certificate_server_set_request(impl->session, GNUTLS_CERT_IGNORE);
  if (auto ok = co_await impl->handshake(); !ok) co_return std::unexpected(ok.error());
  co_return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

asio::awaitable<std::expected<std::unique_ptr<TlsStream>, TlsError>> TlsStream::connect(
    Socket socket, std::shared_ptr<const ClientTrust> trust, std::string host) {
  auto impl = std::make_unique<Impl>(std::move(socket));
  impl->trust = std::move(trust);
  if (auto ok = impl->start(GNUTLS_CLIENT, impl->trust->impl().cred); !ok)
    co_return std::unexpected(ok.error());
  // No server name for an address (RFC 6066); the certificate is checked
  // against the name or address all the same.
  if (!is_address(host)) {
    if (int rv = gnutls_server_name_set(impl->session, GNUTLS_NAME_DNS, host.data(), host.size());
        rv < 0) {
      co_return tls_error("the server name could not be set", rv);
    }
  }
  gnutls_session_set_verify_cert(impl->session, host.c_str(), 0);
  if (auto ok = co_await impl->handshake(); !ok) co_return std::unexpected(ok.error());
  co_return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

asio::awaitable<std::expected<std::size_t, TlsError>> TlsStream::read_some(
    std::span<std::uint8_t> buf) {
  auto& s = *impl_;
  for (;;) {
    const ssize_t n = gnutls_record_recv(s.session, buf.data(), buf.size());
    // Messages after the handshake (a key update's answer) go out at once.
    if (!s.out.empty()) {
      if (auto sent = co_await s.flush(); !sent) co_return std::unexpected(sent.error());
    }
    if (n >= 0) co_return static_cast<std::size_t>(n);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      if (auto got = co_await s.fill(); !got) co_return std::unexpected(got.error());
      continue;
    }
    if (n == GNUTLS_E_PREMATURE_TERMINATION)
      co_return tls_error("the peer ended the connection without ending TLS");
    if (gnutls_error_is_fatal(static_cast<int>(n)) != 0)
      co_return tls_error("TLS failed", static_cast<int>(n));
  }
}

asio::awaitable<std::expected<void, TlsError>> TlsStream::write_all(
    std::span<const std::uint8_t> bytes) {
  auto& s = *impl_;
  while (!bytes.empty()) {
    const ssize_t n =
        gnutls_record_send(s.session, bytes.data(), std::min(bytes.size(), kRecordChunk));
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n < 0) co_return tls_error("TLS failed", static_cast<int>(n));
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    // Records go out a few at a time: a system call per record cost a busy
    // link more than its encryption, and a long write is not held back
    // until all of it is encrypted.
    if (s.out.size() >= kSendBatch) {
      if (auto sent = co_await s.flush(); !sent) co_return std::unexpected(sent.error());
    }
  }
  if (auto sent = co_await s.flush(); !sent) co_return std::unexpected(sent.error());
  co_return std::expected<void, TlsError>{};
}

std::expected<Exporter, TlsError> TlsStream::exporter() const {
  Exporter out{};
  const int rv = gnutls_prf_rfc5705(impl_->session, kExporterLabel.size(), kExporterLabel.data(), 0,
                                    nullptr, out.size(), reinterpret_cast<char*>(out.data()));
  if (rv < 0) return tls_error("no exporter", rv);
  return out;
}

void TlsStream::close() {
  auto& s = *impl_;
  // The close notify goes if the socket takes it now; a link that is being
  // dropped does not wait for its peer.
  (void)gnutls_bye(s.session, GNUTLS_SHUT_WR);
  boost::system::error_code ec;
  if (!s.out.empty() && !s.sending.locked()) {
    s.socket.native_non_blocking(true, ec);
    if (!ec) (void)s.socket.write_some(asio::buffer(s.out), ec);
  }
  s.out.clear();
  s.socket.shutdown(Socket::shutdown_both, ec);
  s.socket.close(ec);
}

TlsStream::Socket& TlsStream::socket() { return impl_->socket; }

}  // namespace qor_relay
