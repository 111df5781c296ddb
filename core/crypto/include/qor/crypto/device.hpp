#pragma once
// A device's one secret and the keys derived from it.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "qor/crypto/ids.hpp"
#include "qor/crypto/random.hpp"
#include "qor/crypto/secret.hpp"
#include "qor/crypto/sign.hpp"

namespace qor_crypto::device {

class DeviceKeys;
using SharedDeviceKeys = std::shared_ptr<const DeviceKeys>;

// 32 random bytes, the only secret a device keeps; zeroed when dropped.
class DeviceRootSecret {
 public:
  static std::expected<DeviceRootSecret, random::RandomError> generate();
  static DeviceRootSecret from_bytes(std::span<const std::uint8_t, 32> bytes) {
    return DeviceRootSecret(Secret<32>(bytes));
  }

  std::span<const std::uint8_t, 32> bytes() const noexcept { return secret_.bytes(); }

  // The keys of this secret; the same secret always gives the same keys.
  SharedDeviceKeys device_keys() const;

  friend bool operator==(const DeviceRootSecret&, const DeviceRootSecret&) = default;

 private:
  explicit DeviceRootSecret(Secret<32> secret) : secret_(std::move(secret)) {}
  Secret<32> secret_;
};

// A device's signing key and the X25519 pair that sealed drops are
// addressed to. Read-only once made; shared between threads.
class DeviceKeys final : public qor_record::crypto::Signer {
 public:
  const sign::SigningKey& signing_key() const noexcept { return signing_; }
  // The device's public key: the bytes of its DeviceId.
  sign::PublicKeyBytes public_key() const override { return signing_.public_key(); }
  ids::DeviceId device_id() const { return ids::DeviceId{signing_.public_key()}; }
  std::expected<sign::Signature, qor_record::crypto::SignError> sign(
      sign::Purpose purpose, std::span<const std::uint8_t> payload) const override {
    return signing_.signature(purpose, payload);
  }

  std::span<const std::uint8_t, 32> x25519_secret() const noexcept {
    return x25519_secret_.bytes();
  }
  const std::array<std::uint8_t, 32>& x25519_public() const noexcept { return x25519_public_; }

 private:
  friend class DeviceRootSecret;
  DeviceKeys(sign::SigningKey signing, Secret<32> x25519_secret);

  sign::SigningKey signing_;
  Secret<32> x25519_secret_;
  std::array<std::uint8_t, 32> x25519_public_{};
};

}  // namespace qor_crypto::device
