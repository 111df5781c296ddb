/*
 * Checks that a device's signing and key-exchange keys follow from its root secret alone, and that
 * signatures hold only for the purpose they were made for. Most tests use root secrets of one
 * repeated byte, so the keys are the same on each run.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include "qor/crypto/device.hpp"
#include "qor/crypto/kdf.hpp"
#include "qor/testkit/bytes.hpp"
#include "qor/testkit/hex.hpp"

using namespace qor_crypto;
using qor_testkit::as_bytes;
using qor_testkit::from_hex_array;

namespace {

device::DeviceRootSecret secret_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return device::DeviceRootSecret::from_bytes(bytes);
}

}  // namespace

// The keys are built twice from equal secrets rather than compared with themselves, which would
// miss a random part in the derivation.
TEST(DeviceKeys, SameSecretSameKeysOtherSecretOtherKeys) {
  auto a1 = secret_of(1).device_keys();
  auto a2 = secret_of(1).device_keys();
  auto b = secret_of(2).device_keys();
  EXPECT_EQ(a1->public_key(), a2->public_key());
  EXPECT_EQ(a1->x25519_public(), a2->x25519_public());
  EXPECT_TRUE(ct_equal(a1->x25519_secret(), a2->x25519_secret()));
  EXPECT_NE(a1->public_key(), b->public_key());
  EXPECT_NE(a1->x25519_public(), b->x25519_public());
}

TEST(DeviceKeys, DerivedByHkdfUnderTheTwoLabels) {
  auto root = secret_of(7);
  auto keys = root.device_keys();
  auto seed = kdf::derive_key(root.bytes(), "qor1/hkdf/device-ed25519");
  // Repeats the derivation by hand, so a changed label or a changed step fails here. Such a change
  // would give existing devices new identities.
  EXPECT_EQ(keys->public_key(), sign::SigningKey::from_seed(seed.bytes()).public_key());
  EXPECT_EQ(keys->device_id().bytes, keys->public_key());

  auto x_secret = kdf::derive_key(root.bytes(), "qor1/hkdf/device-x25519");
  EXPECT_TRUE(ct_equal(keys->x25519_secret(), x_secret.bytes()));
  std::array<std::uint8_t, 32> x_public{};
  crypto_scalarmult_curve25519_base(x_public.data(), x_secret.data());
  EXPECT_EQ(keys->x25519_public(), x_public);
  // The two derived keys are independent of each other.
  EXPECT_FALSE(ct_equal(seed.bytes(), x_secret.bytes()));
}

TEST(DeviceKeys, SignatureVerifiesUnderTheDevicePublicKey) {
  auto keys = secret_of(3).device_keys();
  // Through the interface the record code signs with.
  const qor_record::crypto::Signer& signer = *keys;
  auto sig = signer.sign(sign::Purpose::log_entry, as_bytes("entry"));
  ASSERT_TRUE(sig);
  // The device id is the public key itself, so a verifier can be made from the id alone.
  auto pub = ids::PublicKey::from_device_id(keys->device_id());
  EXPECT_TRUE(pub.verify(sign::Purpose::log_entry, as_bytes("entry"), *sig));
  // Same payload and same signature, but another purpose: this must fail.
  EXPECT_FALSE(pub.verify(sign::Purpose::member_cert, as_bytes("entry"), *sig));
  EXPECT_EQ(signer.public_key(), pub.bytes());
}

TEST(DeviceRootSecret, GeneratedSecretsDiffer) {
  auto a = device::DeviceRootSecret::generate();
  auto b = device::DeviceRootSecret::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_NE(a->device_keys()->public_key(), b->device_keys()->public_key());
}
