// A dialler presenting a raw key that is not a valid device key: the
// identity point, whose signatures anyone can make ([S]B = R + [k]A holds
// for A = 0, R = [r]B, S = r), so the TLS signature check passes and only
// the device key check stands in the way.

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <cstring>

#include "endpoint_access.hpp"
#include "quic_conn.hpp"
#include "quic_support.hpp"

namespace qor_quic::testing {
namespace hostile_key_test {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

constexpr const char* kAlpn = "qor/test/1";

DeviceId identity_point() {
  DeviceId a{};
  a.bytes[0] = 1;  // y = 1, x = 0
  return a;
}

int sign_for_identity_point(gnutls_privkey_t, gnutls_sign_algorithm_t, void*, unsigned,
                            const gnutls_datum_t*, gnutls_datum_t* signature) {
  std::uint8_t r[crypto_core_ed25519_SCALARBYTES];
  crypto_core_ed25519_scalar_random(r);
  auto* sig = static_cast<unsigned char*>(gnutls_malloc(64));
  if (!sig) return GNUTLS_E_MEMORY_ERROR;
  if (crypto_scalarmult_ed25519_base_noclamp(sig, r) != 0) {
    gnutls_free(sig);
    return GNUTLS_E_INTERNAL_ERROR;
  }
  std::memcpy(sig + 32, r, 32);
  signature->data = sig;
  signature->size = 64;
  return 0;
}

int sign_hash_unsupported(gnutls_privkey_t, gnutls_sign_algorithm_t, void*, unsigned,
                          const gnutls_datum_t*, gnutls_datum_t*) {
  return GNUTLS_E_UNIMPLEMENTED_FEATURE;
}

int key_info(gnutls_privkey_t, unsigned flags, void*) {
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO) return GNUTLS_PK_EDDSA_ED25519;
  if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS) return 256;
  if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO) return GNUTLS_SIGN_EDDSA_ED25519;
  if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO)
    return GNUTLS_FLAGS_TO_SIGN_ALGO(flags) == GNUTLS_SIGN_EDDSA_ED25519 ? 1 : 0;
  return GNUTLS_E_UNKNOWN_ALGORITHM;
}

// Credentials presenting the identity point as the raw public key.
std::shared_ptr<detail::TlsIdentity> identity_point_tls() {
  DeviceId id = identity_point();
  gnutls_certificate_credentials_t cred = nullptr;
  EXPECT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  gnutls_pubkey_t pub = nullptr;
  gnutls_privkey_t priv = nullptr;
  gnutls_pcert_st pcert{};
  gnutls_datum_t x{id.bytes.data(), static_cast<unsigned>(id.bytes.size())};
  EXPECT_EQ(gnutls_pubkey_init(&pub), 0);
  EXPECT_EQ(gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr), 0);
  EXPECT_EQ(gnutls_pcert_import_rawpk(&pcert, pub, 0), 0);
  EXPECT_EQ(gnutls_privkey_init(&priv), 0);
  EXPECT_EQ(gnutls_privkey_import_ext4(priv, nullptr, sign_for_identity_point,
                                       sign_hash_unsupported, nullptr, nullptr, key_info, 0),
            0);
  EXPECT_EQ(gnutls_certificate_set_key(cred, nullptr, 0, &pcert, 1, priv), 0);
  return detail::TlsIdentity::adopt(id, cred);
}

class HostileKeyTest : public QuicFixture {};

TEST_F(HostileKeyTest, ADiallerWhoseKeyIsNotAValidPointIsRefused) {
  ASSERT_GE(sodium_init(), 0);
  ASSERT_FALSE(is_valid_device_id(identity_point()));
  auto server = bind(config(1, {kAlpn}));
  auto forged =
      detail::EndpointAccess::bind(ioc.get_executor(), config(2, {}), identity_point_tls());
  ASSERT_TRUE(forged.has_value()) << forged.error().message();
  Endpoint client = std::move(*forged);

  run([&]() -> Task<void> {
    auto serve = [&]() -> Task<void> {
      auto in = co_await server.accept();
      CO_ASSERT_TRUE(in.has_value());
      auto acc = co_await in->handshake();
      CO_ASSERT_TRUE(!acc.has_value());
      EXPECT_NE(acc.error().message().find("not a valid device key"), std::string::npos)
          << acc.error().message();
    };
    auto dial = [&]() -> Task<void> {
      auto conn = co_await client.connect(server.id(), server.local_addrs(), kAlpn);
      CO_ASSERT_TRUE(!conn.has_value());
    };
    co_await (serve() && dial());
    co_await client.close_and_wait();
    co_await server.close_and_wait();
  });
}

// An acceptor whose key check never runs (its credentials' check replaced by
// one that accepts anything) must not finish a handshake with an unknown,
// all-zero peer.
int accept_without_looking(gnutls_session_t) { return 0; }

TEST_F(HostileKeyTest, AHandshakeWithoutAPeerKeyCheckFails) {
  auto careless = detail::TlsIdentity::make(key(1));
  ASSERT_TRUE(careless.has_value()) << careless.error().message();
  gnutls_certificate_set_verify_function(
      static_cast<gnutls_certificate_credentials_t>((*careless)->credentials()),
      accept_without_looking);
  auto bound = detail::EndpointAccess::bind(ioc.get_executor(), config(1, {kAlpn}), *careless);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  Endpoint server = std::move(*bound);
  auto client = bind(config(2, {}));

  run([&]() -> Task<void> {
    auto serve = [&]() -> Task<void> {
      auto in = co_await server.accept();
      CO_ASSERT_TRUE(in.has_value());
      auto acc = co_await in->handshake();
      CO_ASSERT_TRUE(!acc.has_value());
      EXPECT_EQ(acc.error().message(), Error::connect_failed("the peer proved no key").message());
    };
    auto dial = [&]() -> Task<void> {
      auto conn = co_await client.connect(server.id(), server.local_addrs(), kAlpn);
      CO_ASSERT_TRUE(!conn.has_value());
    };
    co_await (serve() && dial());
    co_await client.close_and_wait();
    co_await server.close_and_wait();
  });
}

}  // namespace
}  // namespace hostile_key_test
}  // namespace qor_quic::testing
