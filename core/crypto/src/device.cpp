/*
 * Derives a device's Ed25519 signing key and X25519 key pair from one 32-byte random secret, each
 * under its own label, so neither key's bytes serve for the other purpose.
 */
#include "qor/crypto/device.hpp"

#include <sodium.h>

#include "qor/crypto/kdf.hpp"
#include "sodium_init.hpp"

namespace qor_crypto::device {

std::expected<DeviceRootSecret, random::RandomError> DeviceRootSecret::generate() {
  auto bytes = random::random_bytes<32>();
  if (!bytes) return std::unexpected(bytes.error());
  return DeviceRootSecret(std::move(*bytes));
}

SharedDeviceKeys DeviceRootSecret::device_keys() const {
  Secret<32> seed = kdf::derive_key(secret_.bytes(), "qor1/hkdf/device-ed25519");
  Secret<32> x25519 = kdf::derive_key(secret_.bytes(), "qor1/hkdf/device-x25519");
  return SharedDeviceKeys(
      new DeviceKeys(sign::SigningKey::from_seed(seed.bytes()), std::move(x25519)));
}

DeviceKeys::DeviceKeys(sign::SigningKey signing, Secret<32> x25519_secret)
    : signing_(std::move(signing)), x25519_secret_(std::move(x25519_secret)) {
  detail::ensure_sodium();
  // Reads the member, not the parameter: moving a Secret zeroes its source, so x25519_secret holds
  // only zeros by now.
  crypto_scalarmult_curve25519_base(x25519_public_.data(), x25519_secret_.data());
}

}  // namespace qor_crypto::device
