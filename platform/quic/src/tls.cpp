// TLS 1.3 with Ed25519 raw public keys (RFC 7250): a device proves its key
// and nothing else; there are no certificates, names or authorities.

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <climits>
#include <cstring>

#include "quic_conn.hpp"

namespace qor_quic {

// Treats the secret as the Ed25519 seed and derives the key pair from it. sodium_init may be
// called repeatedly; if it fails, the result is a value-initialised DeviceId and not an error.
DeviceId public_key_of(const SecretKey& secret) {
  if (sodium_init() < 0) return {};
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret.data());
  // The expanded secret key contains the seed, so it is wiped before the stack is reused. Unlike a
  // plain memset, sodium_memzero is not optimised away.
  sodium_memzero(sk.data(), sk.size());
  return DeviceId{pk};
}

// Having the right length is not enough: libsodium also refuses encodings that are not canonical,
// not on the curve, of small order or outside the main subgroup.
bool is_valid_device_id(const DeviceId& id) {
  if (sodium_init() < 0) return false;
  return crypto_core_ed25519_is_valid_point(id.bytes.data()) == 1;
}

namespace detail {
namespace {

// Only TLS 1.3, only AEADs ngtcp2 can drive, only raw Ed25519 keys.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK:"
    "+SIGN-EDDSA-ED25519:%DISABLE_TLS13_COMPAT_MODE";

// An acceptor with no protocols still needs a list for the mandatory ALPN
// check to refuse every dialler; no dialler offers this one.
constexpr std::string_view kNoProtocol{"\0", 1};

// The session pointer is the ngtcp2_crypto_conn_ref that ngtcp2's GnuTLS helpers expect, not the
// connection itself, hence the extra step through user_data.
QuicConn* conn_of(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return ref ? static_cast<QuicConn*>(ref->user_data) : nullptr;
}

// GnuTLS calls this during the handshake, and any non-zero result aborts it. The cause goes into
// the connection's PeerCheck, since the return value cannot carry it, and `peer` is set only once
// every check has passed.
int verify_peer(gnutls_session_t session) {
  QuicConn* qc = conn_of(session);
  if (qc == nullptr) return -1;
  PeerCheck& check = qc->check();
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) {
    check.failure = PeerCheck::Failure::no_key;
    return -1;
  }
  unsigned n = 0;
  const gnutls_datum_t* keys = gnutls_certificate_get_peers(session, &n);
  // A raw public key comes as exactly one entry; there is no chain to walk.
  if (keys == nullptr || n != 1) {
    check.failure = PeerCheck::Failure::no_key;
    return -1;
  }
  auto id = device_key_of(keys[0].data, keys[0].size);
  if (!id) {
    check.failure = id.error();
    return -1;
  }
  // With `expected` set, only that key passes. Without it, any valid key passes and the caller
  // learns from check.peer who it was.
  if (check.expected && *check.expected != *id) {
    check.failure = PeerCheck::Failure::wrong_key;
    return -1;
  }
  check.peer = *id;
  return 0;
}

}  // namespace

// Takes a DER-encoded public key and returns its raw Ed25519 bytes. Every way it can fail is
// reported as bad_key. The upper bound on `len` is there because a GnuTLS datum holds its size in
// an unsigned int.
std::expected<DeviceId, PeerCheck::Failure> device_key_of(const std::uint8_t* der,
                                                          std::size_t len) {
  if (der == nullptr || len == 0 || len > UINT_MAX)
    return std::unexpected(PeerCheck::Failure::bad_key);
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) < 0) return std::unexpected(PeerCheck::Failure::bad_key);
  // gnutls takes a non-const datum but only reads it.
  gnutls_datum_t datum{const_cast<unsigned char*>(der), static_cast<unsigned>(len)};
  DeviceId id{};
  bool ok = false;
  if (gnutls_pubkey_import(pub, &datum, GNUTLS_X509_FMT_DER) >= 0) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{}, y{};
    if (gnutls_pubkey_export_ecc_raw2(pub, &curve, &x, &y, 0) >= 0) {
      // The curve check keeps out other key types, and the size check guards the copy. An Ed25519
      // key is wholly in x; y comes back empty, and freeing it is harmless.
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == id.bytes.size()) {
        std::memcpy(id.bytes.data(), x.data, id.bytes.size());
        ok = true;
      }
      gnutls_free(x.data);
      gnutls_free(y.data);
    }
  }
  gnutls_pubkey_deinit(pub);
  if (!ok || !is_valid_device_id(id)) return std::unexpected(PeerCheck::Failure::bad_key);
  return id;
}

namespace {

std::string tls_text(int rv) { return gnutls_strerror(rv); }

}  // namespace

// libsodium's generator fills the buffer if GnuTLS's fails, so callers have no error to handle.
void fill_random(std::uint8_t* data, std::size_t len) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, data, len) != 0) randombytes_buf(data, len);
}

std::expected<std::shared_ptr<TlsIdentity>, Error> TlsIdentity::make(const SecretKey& secret) {
  std::shared_ptr<TlsIdentity> t(new TlsIdentity());
  t->id_ = public_key_of(secret);
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0)
    return std::unexpected(Error::tls_setup(tls_text(rv)));
  // Stored at once so that the destructor frees the credentials on every later error return.
  t->cred_ = cred;

  gnutls_datum_t x{const_cast<std::uint8_t*>(t->id_.bytes.data()),
                   static_cast<unsigned>(t->id_.bytes.size())};
  gnutls_datum_t k{const_cast<std::uint8_t*>(secret.data()), static_cast<unsigned>(secret.size())};
  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_pcert_st pcert{};
  // Each step runs only if the one before succeeded. `priv` and `pub` stay null until created, so
  // the cleanup below frees just what exists, and `rv` keeps the first error.
  int rv = gnutls_privkey_init(&priv);
  if (rv >= 0) rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv >= 0) rv = gnutls_pubkey_init(&pub);
  if (rv >= 0) rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr);
  if (rv >= 0) {
    rv = gnutls_pcert_import_rawpk(&pcert, pub, 0);
    if (rv >= 0) pub = nullptr;  // the pcert owns it now
  }
  if (rv >= 0) {
    // The credentials take the key and the pcert's contents.
    rv = gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv);
    // On success the credentials own the private key, and clearing `priv` prevents a second free
    // below. On failure both the key and the pcert are still ours to release.
    if (rv >= 0)
      priv = nullptr;
    else
      gnutls_pcert_deinit(&pcert);
  }
  if (pub) gnutls_pubkey_deinit(pub);
  if (priv) gnutls_privkey_deinit(priv);
  if (rv < 0) return std::unexpected(Error::tls_setup(tls_text(rv)));
  // Set on the credentials rather than on a session, so every session made from this identity
  // checks its peer through verify_peer.
  gnutls_certificate_set_verify_function(cred, verify_peer);
  return t;
}

// Takes ownership: `credentials` must be a gnutls_certificate_credentials_t, which the destructor
// will free. Its verify function is replaced, while `id` is taken as given and not compared with
// the key inside.
std::shared_ptr<TlsIdentity> TlsIdentity::adopt(const DeviceId& id, void* credentials) {
  std::shared_ptr<TlsIdentity> t(new TlsIdentity());
  t->id_ = id;
  t->cred_ = credentials;
  gnutls_certificate_set_verify_function(static_cast<gnutls_certificate_credentials_t>(credentials),
                                         verify_peer);
  return t;
}

TlsIdentity::~TlsIdentity() {
  if (cred_)
    gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(cred_));
}

// The caller owns the returned session and ends it with free_tls_session. GnuTLS keeps pointers to
// the credentials and to `conn_ref`, so both must outlive the session.
std::expected<void*, Error> make_tls_session(TlsIdentity& identity, bool server,
                                             const std::vector<std::string>& alpns,
                                             void* conn_ref) {
  gnutls_session_t session = nullptr;
  // Raw keys are negotiated only when enabled here, whatever the priority string says. QUIC does
  // not use TLS's EndOfEarlyData message, so it is turned off.
  unsigned flags = GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA;
  flags |= server ? (GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET) : GNUTLS_CLIENT;
  if (int rv = gnutls_init(&session, flags); rv < 0)
    return std::unexpected(Error::tls_setup(tls_text(rv)));
  auto fail = [&](int rv) {
    gnutls_deinit(session);
    return std::unexpected(Error::tls_setup(tls_text(rv)));
  };
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(session)
                  : ngtcp2_crypto_gnutls_configure_client_session(session);
  // The ngtcp2 helper's result is not a GnuTLS error code, so a general one stands in for the
  // message text.
  if (rv != 0) return fail(GNUTLS_E_INTERNAL_ERROR);
  gnutls_session_set_ptr(session, conn_ref);
  if (rv = gnutls_priority_set_direct(session, kPriority, nullptr); rv < 0) return fail(rv);
  if (rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, identity.credentials()); rv < 0)
    return fail(rv);
  // Without this a dialler could finish the handshake without showing a key. The client side needs
  // no such call, as a server has to present one.
  if (server) gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE);

  std::vector<gnutls_datum_t> protos;
  for (const auto& a : alpns) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())),
                      static_cast<unsigned>(a.size())});
  }
  if (protos.empty()) {
    protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(kNoProtocol.data())),
                      static_cast<unsigned>(kNoProtocol.size())});
  }
  // Mandatory means that a handshake with no protocol in common fails instead of going on without
  // one. GnuTLS copies the names, so `protos` may go out of scope afterwards.
  if (rv = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                     GNUTLS_ALPN_MANDATORY);
      rv < 0) {
    return fail(rv);
  }
  return static_cast<void*>(session);
}

void free_tls_session(void* session) {
  if (session) gnutls_deinit(static_cast<gnutls_session_t>(session));
}

// Empty when there is no session or nothing has been negotiated. The name is copied because the
// datum points into memory the session owns.
std::string tls_selected_alpn(void* session) {
  gnutls_datum_t p{};
  if (session == nullptr ||
      gnutls_alpn_get_selected_protocol(static_cast<gnutls_session_t>(session), &p) < 0) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(p.data), p.size);
}

}  // namespace detail
}  // namespace qor_quic
