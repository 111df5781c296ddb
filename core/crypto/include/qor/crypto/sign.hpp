#pragma once
// Purpose-labelled Ed25519 signatures. Every signature covers the message
// "qor1/" + purpose label + 0x00 + payload (see qor/record/formats/signer.hpp, where the
// purposes and the check live so the record code can reach them), so a
// signature made for one use is never accepted for another.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "qor/crypto/ed25519.hpp"
#include "qor/crypto/secret.hpp"
#include "qor/record/formats/signer.hpp"

namespace qor_crypto::sign {

using Purpose = qor_record::crypto::Purpose;
using Signature = qor_record::crypto::Signature;
using PublicKeyBytes = qor_record::crypto::PublicKeyBytes;
using qor_record::crypto::label;
using qor_record::crypto::signed_message;

inline constexpr std::string_view kPrefix = qor_record::crypto::kDomainPrefix;

// An Ed25519 signing key: its seed, libsodium's expanded secret and its
// public key. The secret parts are zeroed when the key is dropped. A
// device's key lives in its DeviceKeys; the family root key comes from the
// recovery secret.
class SigningKey final : public qor_record::crypto::Signer {
 public:
  static SigningKey from_seed(std::span<const std::uint8_t, 32> seed);

  PublicKeyBytes public_key() const override { return public_; }
  // The deterministic signature of the signed message of purpose and
  // payload. Never fails.
  std::expected<Signature, qor_record::crypto::SignError> sign(
      Purpose purpose, std::span<const std::uint8_t> payload) const override {
    return signature(purpose, payload);
  }
  Signature signature(Purpose purpose, std::span<const std::uint8_t> payload) const;
  // The 32-byte seed, for the one other user of this key: the QUIC layer,
  // whose TLS identity is the same Ed25519 key.
  std::span<const std::uint8_t, 32> seed() const noexcept { return seed_.bytes(); }

 private:
  SigningKey() = default;
  Secret<32> seed_;
  Secret<64> expanded_;
  PublicKeyBytes public_{};
};

}  // namespace qor_crypto::sign
